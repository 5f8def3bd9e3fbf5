// The console window of roomhost: shows the service's state and log, forwards the operator's choices.
#pragma once

#include "newserver/RoomService.h"

#include <QMainWindow>
#include <QUrl>
#include <functional>

class QAction;
class QCheckBox;
class QLabel;
class QListWidget;
class QMenu;
class QPlainTextEdit;

namespace korvel::ui {
class Dialogs;
}

namespace korvel::roomhost {

struct Settings;

class FrmMain : public QMainWindow {
    Q_OBJECT
public:
    FrmMain(RoomService& service, ui::Dialogs& dialogs, const Settings& settings, QWidget* parent = nullptr);
    ~FrmMain() override;

    // The window's load: centres it, shows the start time and starts the service.
    void load();

    // The catalogue windows plug in here ("房间设置" hides every window itself); until then the entries do
    // nothing.
    void setRoomSetupHook(std::function<void()> hook) { m_roomSetup = std::move(hook); }
    void setAboutHook(std::function<void()> hook) { m_about = std::move(hook); }
    // How Label7 opens the product address (the desktop's URL opener by default).
    void setUrlOpener(std::function<void(const QUrl&)> opener) { m_openUrl = std::move(opener); }

    bool isTopmost() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

    QAction* MenuWebServiceStart() const { return m_start; }
    QAction* MenuWebServicePause() const { return m_pause; }
    QAction* MenuWebServiceStop() const { return m_stop; }
    QAction* MenuExit() const { return m_exit; }
    QAction* MenuRoomSetup() const { return m_roomSetupAction; }
    QAction* MenuOtherSetup() const { return m_otherSetup; }
    QAction* MenuAbouts() const { return m_abouts; }
    QAction* MenuHelp() const { return m_help; }
    QMenu* MenuSetup() const { return m_setupMenu; }
    QPlainTextEdit* TxtLog() const { return m_log; }
    QLabel* LabUserNum() const { return m_userNum; }
    QLabel* LabStartTime() const { return m_startTime; }
    QLabel* Label7() const { return m_label7; }
    QCheckBox* ChkOnTop() const { return m_onTop; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void buildFrames();
    void applyFlags(const MenuFlags& flags);
    void showUserNum(int number);
    void onTopClicked(bool checked);

    RoomService& m_service;
    ui::Dialogs& m_dialogs;
    std::function<void()> m_roomSetup;
    std::function<void()> m_about;
    std::function<void(const QUrl&)> m_openUrl;
    QString m_productAddress;

    QAction* m_start = nullptr;
    QAction* m_pause = nullptr;
    QAction* m_stop = nullptr;
    QAction* m_exit = nullptr;
    QAction* m_roomSetupAction = nullptr;
    QAction* m_otherSetup = nullptr;
    QAction* m_abouts = nullptr;
    QAction* m_help = nullptr;
    QMenu* m_setupMenu = nullptr;
    QPlainTextEdit* m_log = nullptr;
    QLabel* m_userNum = nullptr;
    QLabel* m_startTime = nullptr;
    QLabel* m_label7 = nullptr;
    QCheckBox* m_onTop = nullptr;
    QListWidget* m_list1 = nullptr;
};

} // namespace korvel::roomhost
