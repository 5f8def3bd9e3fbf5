// The room details window `room_info`: the boxes of one room and the buttons add, save, delete, exit.
#pragma once

#include "platform/dialogs/Dialogs.h"

#include <QMdiSubWindow>
#include <QPoint>
#include <optional>

// Puts a form over one RoomEditor. Text typed in the boxes goes to the editor, and its formChanged
// signal brings the form back through showForm(). Add, save and delete act on the editor, while
// exit just closes the window.
class QLineEdit;
class QPushButton;

namespace korvel::voice {

class ManagementDatabase;
class RoomEditor;
class RoomList;

class room_info : public QMdiSubWindow {
    Q_OBJECT
public:
    room_info(RoomList& list, ManagementDatabase& db, ui::Dialogs& dialogs, QWidget* parent = nullptr);

    RoomEditor& editor() const { return *m_editor; }
    QLineEdit* room_name() const { return m_roomName; }
    QLineEdit* max_num() const { return m_maxNum; }
    QLineEdit* room_info_box() const { return m_roomInfo; }
    QLineEdit* room_id() const { return m_roomId; }
    QLineEdit* now_num() const { return m_nowNum; }
    QPushButton* addnew() const { return m_addnew; }
    QPushButton* save() const { return m_save; }
    QPushButton* deleteButton() const { return m_delete; }
    QPushButton* exit() const { return m_exit; }

protected:
    void showEvent(QShowEvent* event) override;
    // Moves the window back to m_place; that raises a second event, which ends there because the
    // positions now match. While m_place is empty, before the first show, moves pass.
    void moveEvent(QMoveEvent* event) override;

private:
    void showForm();
    void fitToContents();

    // Must stay declared before m_editor: members are built in this order, and the editor's
    // constructor is handed this object.
    ui::WindowDialogs m_boxes;
    RoomEditor* m_editor;
    QLineEdit* m_roomName;
    QLineEdit* m_maxNum;
    QLineEdit* m_roomInfo;
    QLineEdit* m_roomId;
    QLineEdit* m_nowNum;
    QPushButton* m_addnew;
    QPushButton* m_save;
    QPushButton* m_delete;
    QPushButton* m_exit;
    // Where the window was first shown; it stays there.
    std::optional<QPoint> m_place;
};

} // namespace korvel::voice
