// The main window `main`: the MDI container with menus, the service toolbar and the status bar.
#pragma once

#include <QMainWindow>

class QAction;
class QLabel;
class QMdiArea;
class QToolBar;

namespace korvel::ui {
class Dialogs;
}

namespace korvel::voice {

class ManagementServer;
class log_info;
enum class ServiceState;

class main : public QMainWindow {
    Q_OBJECT
public:
    main(ManagementServer& server, ui::Dialogs& dialogs, QWidget* parent = nullptr);

    QMdiArea* mdiArea() const { return m_mdi; }
    log_info* logWindow() const { return m_log; }
    QToolBar* toolbar() const { return Toolbar; }
    QAction* startAction() const { return m_start; }
    QAction* pauseAction() const { return m_pause; }
    QAction* stopAction() const { return m_stop; }
    // Entries of "管理(&M)" whose windows the console adds.
    QAction* userManagementAction() const { return m_users; }
    QAction* onlineAction() const { return m_online; }
    QAction* showLogAction() const { return m_showLog; }
    QMenu* manageMenu() const { return m_manageMenu; }
    QString statusText() const;

signals:
    // The operator confirmed the exit: the program ends at once.
    void exitConfirmed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showServiceState(ServiceState state);

    ManagementServer& m_server;
    ui::Dialogs& m_dialogs;
    QMdiArea* m_mdi;
    QToolBar* Toolbar;
    QLabel* StatusBar1;
    QMenu* m_manageMenu = nullptr;
    QAction* m_start = nullptr;
    QAction* m_pause = nullptr;
    QAction* m_stop = nullptr;
    QAction* m_users = nullptr;
    QAction* m_online = nullptr;
    QAction* m_showLog = nullptr;
    log_info* m_log;
};

} // namespace korvel::voice
