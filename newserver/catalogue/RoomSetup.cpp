// State of the room setup window: the tree, built once, and the grid that follows the chosen node.
#include "newserver/catalogue/RoomSetup.h"

#include "newserver/catalogue/RoomGridModel.h"
#include "newserver/catalogue/RoomGridQuery.h"
#include "platform/dialogs/Dialogs.h"

namespace korvel::roomhost {

RoomSetup::RoomSetup(const db::Connection& catalogue, ui::Dialogs& dialogs)
    : m_catalogue(catalogue), m_dialogs(dialogs), m_grid(std::make_unique<RoomGridModel>()) {}

RoomSetup::~RoomSetup() = default;

bool RoomSetup::load() {
    bool rebuilt = false;
    if (!m_treeBuilt) {
        m_tree = readCatalogueTree(m_catalogue);
        // A tree cut short by a failure is read again at the next load rather than kept for the whole run.
        m_treeBuilt = m_tree.ok();
        if (!m_tree.ok()) report(m_tree.error);
        rebuilt = true;
    }
    choose(kRootKey);
    return rebuilt;
}

bool RoomSetup::choose(const QString& key) {
    const auto query = roomGridQueryForKey(key);
    if (!query) return false;
    m_shownKey = key;
    QString error;
    if (!m_grid->load(m_catalogue, *query, &error)) report(error);
    return true;
}

void RoomSetup::close() {
    m_grid->close();
    m_shownKey.clear();
}

void RoomSetup::report(const QString& description) {
    m_dialogs.messageBox(QStringLiteral("读取房间目录失败：") + description, QStringLiteral("提示"),
                         ui::Buttons::Ok, ui::Icon::Warning);
}

} // namespace korvel::roomhost
