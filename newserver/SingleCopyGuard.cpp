// An flock on a file named after the program folder: the kernel frees it when the holder ends, even by a
// crash.
#include "newserver/SingleCopyGuard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvel::roomhost {

SingleCopyGuard::SingleCopyGuard(const QString& programFolder) {
    QString folder = QFileInfo(programFolder).canonicalFilePath();
    if (folder.isEmpty()) folder = QDir::cleanPath(QFileInfo(programFolder).absoluteFilePath());
    const QByteArray hash =
        QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    // The runtime folder when the session has one (QStandardPaths would warn on stderr without it).
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) dir = QDir::tempPath();
    m_path = dir + QStringLiteral("/korvel-roomhost-") + QString::fromLatin1(hash) + QStringLiteral(".lock");
}

SingleCopyGuard::~SingleCopyGuard() {
    if (m_fd >= 0) ::close(m_fd);
}

bool SingleCopyGuard::acquire() {
    if (m_fd >= 0) return true;
    const QByteArray path = QFile::encodeName(m_path);
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a lock file the guard cannot work; running unguarded beats refusing to serve.
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return !held;
    }
    m_fd = fd;
    return true;
}

} // namespace korvel::roomhost
