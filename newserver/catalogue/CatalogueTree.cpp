// Reads the class and category levels of the room catalogue into the nodes of the setup tree.
#include "newserver/catalogue/CatalogueTree.h"

#include "platform/db/Database.h"

#include <QSqlError>

namespace korvel::roomhost {

namespace {

// Identifiers are numeric columns; a row whose identifier is not a whole number cannot be keyed or queried.
bool readId(const QSqlQuery& query, const QString& column, qlonglong* id) {
    bool ok = false;
    *id = query.value(column).toLongLong(&ok);
    return ok;
}

} // namespace

CatalogueTree readCatalogueTree(const db::Connection& catalogue) {
    CatalogueTree tree;
    tree.nodes.append({kRootKey, kRootText, {}});

    QSqlQuery classes = catalogue.makeQuery();
    if (!catalogue.exec(classes, QStringLiteral("select * from class order by classid"), {}, &tree.error))
        return tree;
    // Read the classes first so that only one result is open at a time.
    QList<QPair<qlonglong, QString>> classRows;
    while (classes.next()) {
        qlonglong id = 0;
        if (readId(classes, QStringLiteral("classid"), &id))
            classRows.append({id, classes.value(QStringLiteral("class")).toString()});
    }
    if (classes.lastError().isValid()) {
        tree.error = catalogue.describe(classes.lastError());
        return tree;
    }
    classes.finish();

    for (const auto& [classId, className] : classRows) {
        const QString classKey = kClassPrefix + QString::number(classId);
        tree.nodes.append({classKey, className, kRootKey});

        QSqlQuery categories = catalogue.makeQuery();
        if (!catalogue.exec(
                categories,
                QStringLiteral("select * from classfather where classid=? order by classfatherid desc"),
                {classId}, &tree.error))
            return tree;
        while (categories.next()) {
            qlonglong id = 0;
            if (readId(categories, QStringLiteral("classfatherid"), &id))
                tree.nodes.append({kCategoryPrefix + QString::number(id),
                                   categories.value(QStringLiteral("classfather")).toString(), classKey});
        }
        if (categories.lastError().isValid()) {
            tree.error = catalogue.describe(categories.lastError());
            return tree;
        }
    }
    return tree;
}

} // namespace korvel::roomhost
