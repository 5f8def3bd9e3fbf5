// Reads the class and category levels of the room catalogue into the nodes of the setup tree.
#pragma once

#include <QList>
#include <QString>

namespace korvel::db {
class Connection;
}

namespace korvel::roomhost {

// The first five characters of a node key name its level; the rest is the identifier.
inline const QString kRootKey = QStringLiteral("root1");
inline const QString kClassPrefix = QStringLiteral("root2");
inline const QString kCategoryPrefix = QStringLiteral("root3");
inline const QString kRootText = QStringLiteral("房间列表");

struct CatalogueNode {
    QString key;
    QString text;
    QString parentKey; // empty for the root
};

struct CatalogueTree {
    // Parents come before their children: root, then each class followed by its categories.
    QList<CatalogueNode> nodes;
    // Description of the first failed query; the nodes read before it are kept.
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// Classes by classid ascending, the categories of each class by classfatherid descending.
CatalogueTree readCatalogueTree(const db::Connection& catalogue);

} // namespace korvel::roomhost
