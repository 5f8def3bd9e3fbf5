// Path resolution for the portal: the request only ever names regular files below the web root.
#include "newserver/web/WebRootFiles.h"

#include "newserver/web/RequestParsing.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace korvel::roomhost {

namespace {

QString lowerLetters(QString text) {
    for (QChar& c : text) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + 32);
    }
    return text;
}

bool hasControl(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    }
    return false;
}

bool isHidden(const QString& part) {
    return part.startsWith(QLatin1Char('.'));
}

// The entry of `dir` whose name lower-cases to `part`; the exact spelling wins over other spellings.
// *info is the entry's own status (a symlink is not followed).
std::optional<QString> findEntry(const QString& dir, const QString& part, struct stat* info) {
    if (::lstat(QFile::encodeName(dir + QLatin1Char('/') + part).constData(), info) == 0) return part;
    const QStringList entries = QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (!isHidden(entry) && lowerLetters(entry) == part &&
            ::lstat(QFile::encodeName(dir + QLatin1Char('/') + entry).constData(), info) == 0)
            return entry;
    }
    return std::nullopt;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Opens `path` only if no part of it is a symlink: one call that resolves and opens. -1 with errno
// otherwise (ELOOP for a link, ENOSYS where the kernel lacks the call).
int openWithoutLinks(const QByteArray& path) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
        fd = int(::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)path;
    errno = ENOSYS;
    return -1;
#endif
}

// Takes over fd: a regular file stays open and is Found, anything else is closed and Missing.
WebRootFiles::Opened regularFile(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {};
    }
    return {WebRootFiles::Opened::Found, fd, qint64(info.st_size)};
}

} // namespace

WebRootFiles::WebRootFiles(const QString& webRoot) {
    m_root = TrimBlanks(webRoot);
    m_root.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

std::optional<QString> WebRootFiles::locate(const QString& fileName) const {
    if (m_root.isEmpty() || fileName.isEmpty() || hasControl(fileName)) return std::nullopt;
    if (m_canonicalRoot.isEmpty() || !QFileInfo(m_canonicalRoot).isDir()) {
        m_canonicalRoot = QFileInfo(m_root).canonicalFilePath();
        m_encodedRoot.clear();
    }
    const QString root = m_canonicalRoot;
    if (root.isEmpty()) return std::nullopt;

    const QStringList parts = fileName.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return std::nullopt;
    QString path = root;
    bool throughLink = false;
    struct stat info {};
    for (const QString& part : parts) {
        if (isHidden(part) || part.contains(QLatin1Char('/'))) return std::nullopt;
        const std::optional<QString> entry = findEntry(path, lowerLetters(part), &info);
        if (!entry) return std::nullopt;
        throughLink = throughLink || S_ISLNK(info.st_mode);
        path += QLatin1Char('/') + *entry;
    }
    // Without a symlink on the way the path is already canonical: a resolved root, then entries that are
    // neither "." nor "..". Only a path through a link needs resolving and checking again.
    if (!throughLink) return S_ISREG(info.st_mode) ? std::optional<QString>(path) : std::nullopt;

    const QString resolved = QFileInfo(path).canonicalFilePath();
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (resolved.isEmpty() || !resolved.startsWith(prefix)) return std::nullopt;
    const QStringList resolvedParts = resolved.mid(prefix.size()).split(QLatin1Char('/'));
    for (const QString& part : resolvedParts) {
        if (isHidden(part)) return std::nullopt;
    }
    if (::stat(QFile::encodeName(resolved).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return resolved;
}

WebRootFiles::Opened WebRootFiles::open(const QString& fileName) const {
    if (m_root.isEmpty() || fileName.isEmpty() || hasControl(fileName)) return {};
    // The common case in one call: the name as spelled (lower case), below the resolved root, through
    // no symlink, which is exactly what the walk of locate accepts without resolving anything.
    if (!m_noOpenat2 && !m_canonicalRoot.isEmpty()) {
        // The parts joined with "/", empty ones dropped, as the walk takes them.
        QString relative;
        relative.reserve(fileName.size());
        const QChar* c = fileName.constData();
        const QChar* const end = c + fileName.size();
        while (c < end) {
            if (*c == QLatin1Char('\\')) {
                ++c;
                continue;
            }
            if (*c == QLatin1Char('.')) return {}; // a hidden part
            if (!relative.isEmpty()) relative += QLatin1Char('/');
            for (; c < end && *c != QLatin1Char('\\'); ++c) {
                if (*c == QLatin1Char('/')) return {};
                relative += *c;
            }
        }
        if (relative.isEmpty()) return {};
        if (m_encodedRoot.isEmpty()) m_encodedRoot = QFile::encodeName(m_canonicalRoot) + '/';
        const int fd = openWithoutLinks(m_encodedRoot + QFile::encodeName(relative));
        if (fd >= 0) return regularFile(fd);
        if (errno == ENOSYS || errno == EPERM) m_noOpenat2 = true;
        // Any other failure (another spelling, a link on the way, a root that moved, no permission):
        // the walk decides.
    }
    const std::optional<QString> path = locate(fileName);
    if (!path) return {};
    const int fd = ::open(QFile::encodeName(*path).constData(), kOpenFlags);
    if (fd < 0) return {Opened::Unreadable, -1, 0};
    Opened opened = regularFile(fd);
    // Checked as a regular file a moment ago: whatever took its place cannot be read as one.
    if (opened.result == Opened::Missing) opened.result = Opened::Unreadable;
    return opened;
}

} // namespace korvel::roomhost
