// The page's files, built into the program: a fixed set of names, nothing read from disk at run time.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace korvel::webvoice {

class PageFiles {
public:
    struct File {
        QByteArray contentType;
        QByteArray body;
    };
    // Loads every file under the resource folder ":/webvoice/page".
    PageFiles();
    // The file for a request path ("/" is index.html); nullptr for any other name.
    const File* find(const QString& path) const;
    int count() const { return int(m_files.size()); }

private:
    QHash<QString, File> m_files;
};

} // namespace korvel::webvoice
