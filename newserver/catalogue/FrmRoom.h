// The room setup window: the catalogue tree TV on the left, the room grid RoomList on the right.
#pragma once

#include "platform/dialogs/Dialogs.h"

#include <QWidget>
#include <memory>

class QTableView;
class QTreeWidget;
class QTreeWidgetItem;

namespace korvel::db {
class Connection;
}
namespace korvel::roomhost {

class FrmRoomInf;
class RoomSetup;

class FrmRoom : public QWidget {
    Q_OBJECT
public:
    // Each tree item carries its node key ("root1", "root2"+classid, "root3"+classfatherid) in this role.
    static constexpr int KeyRole = Qt::UserRole;

    // catalogue and dialogs must outlive the window.
    FrmRoom(const db::Connection& catalogue, ui::Dialogs& dialogs, QWidget* parent = nullptr);
    ~FrmRoom() override;

    // Loads the window (the tree only the first time) and shows it.
    void open();

    QTreeWidget* const TV;
    QTableView* const RoomList;

    RoomSetup& setup() { return *m_setup; }
    // The room information window, once a grid click has opened it.
    FrmRoomInf* roomInf() const { return m_roomInf.get(); }

signals:
    // Emitted while the window closes, before it is hidden.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillTree();
    void nodeChosen(QTreeWidgetItem* item);
    void nodeClicked(QTreeWidgetItem* item);
    void gridClicked(const QModelIndex& index);

    ui::WindowDialogs m_boxes; // the window is kept on top: its boxes must be its own
    std::unique_ptr<RoomSetup> m_setup;
    // Not a child: closing this window leaves it open.
    std::unique_ptr<FrmRoomInf> m_roomInf;
    QTreeWidgetItem* m_currentAtPress = nullptr;
    bool m_filling = false;
};

} // namespace korvel::roomhost
