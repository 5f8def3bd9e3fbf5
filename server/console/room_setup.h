// The room list window `room_setup`: the grid over the room list; a double-click opens the details.
#pragma once

#include <QMdiSubWindow>
#include <QPointer>

class QTableView;

namespace korvel::ui {
class Dialogs;
}

namespace korvel::voice {

class ManagementDatabase;
class RoomList;
class room_info;

class room_setup : public QMdiSubWindow {
    Q_OBJECT
public:
    room_setup(ManagementDatabase& db, ui::Dialogs& dialogs, QWidget* parent = nullptr);

    // Opens the details window, or only brings it to the front when it is open.
    room_info* showDetails();

    QTableView* room_gd() const { return m_grid; }
    RoomList& list() const { return *m_list; }
    room_info* details() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showCurrentRow(int row);

    ManagementDatabase& m_db;
    ui::Dialogs& m_dialogs;
    RoomList* m_list;
    QTableView* m_grid;
    QPointer<room_info> m_details;
};

} // namespace korvel::voice
