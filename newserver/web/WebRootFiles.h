// Finds a requested file under the web root safely: case-insensitive names, no escape, regular files only.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace korvel::roomhost {

class WebRootFiles {
public:
    // The web root as configured; blanks around it are trimmed and "\" stands for "/".
    explicit WebRootFiles(const QString& webRoot);

    // The absolute path of the regular file that `fileName` (lower case, "\" between folders, relative
    // to the root) names, or nullopt. Every name part is matched without regard to letter case; hidden
    // parts, "..", control characters, folders, devices, sockets, pipes and anything that resolves
    // (symlinks followed) outside the root count as missing.
    std::optional<QString> locate(const QString& fileName) const;

    // The file that `fileName` names, open for reading (non-blocking, so that a pipe put in the file's
    // place cannot stall the server), with its size when opened. Same rules as locate.
    struct Opened {
        enum Result { Found, Missing, Unreadable } result = Missing;
        int fd = -1;
        qint64 size = 0;
    };
    Opened open(const QString& fileName) const;

    QString rootPath() const { return m_root; }

private:
    QString m_root;
    // The root with its symlinks resolved, found on first use: resolving costs a readlink per folder of
    // the path, more than the rest of a request. Files below it are still resolved on every request.
    mutable QString m_canonicalRoot;
    mutable QByteArray m_encodedRoot; // the same in file name bytes, with a "/" after it
    // openat2 is missing on kernels before 5.6 (or refused by a sandbox): then every name is walked.
    mutable bool m_noOpenat2 = false;
};

} // namespace korvel::roomhost
