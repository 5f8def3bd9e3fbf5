// State of the room setup window: the tree, built once, and the grid that follows the chosen node.
#pragma once

#include "newserver/catalogue/CatalogueTree.h"

#include <memory>

namespace korvel::db {
class Connection;
}
namespace korvel::ui {
class Dialogs;
}

namespace korvel::roomhost {

class RoomGridModel;

class RoomSetup {
public:
    // Both must outlive this object.
    RoomSetup(const db::Connection& catalogue, ui::Dialogs& dialogs);
    ~RoomSetup();
    RoomSetup(const RoomSetup&) = delete;
    RoomSetup& operator=(const RoomSetup&) = delete;

    // Loading the window. The first load, and any load after one whose tree could not be read whole,
    // builds the tree and returns true; later loads keep the tree. Every load opens the grid on the root.
    bool load();

    // A node was chosen: the grid is refilled from the database. False when the key names no node level.
    bool choose(const QString& key);

    // The window closes: its grid result goes.
    void close();

    const QList<CatalogueNode>& treeNodes() const { return m_tree.nodes; }
    bool treeBuilt() const { return m_treeBuilt; }
    QString shownKey() const { return m_shownKey; }
    RoomGridModel& grid() { return *m_grid; }

private:
    void report(const QString& description);

    const db::Connection& m_catalogue;
    ui::Dialogs& m_dialogs;
    CatalogueTree m_tree;
    bool m_treeBuilt = false;
    QString m_shownKey;
    std::unique_ptr<RoomGridModel> m_grid;
};

} // namespace korvel::roomhost
