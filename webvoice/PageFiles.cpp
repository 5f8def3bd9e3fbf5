// Content types by extension; a name is served only if it is one of the built-in files.
#include "webvoice/PageFiles.h"

#include <QDirIterator>
#include <QFile>

namespace korvel::webvoice {

namespace {
// Copies the page's resource files into a hash once, each with a content type chosen by its
// case-sensitive extension, and answers requests from that hash alone.
QByteArray contentTypeOf(const QString& name) {
    if (name.endsWith(QLatin1String(".html"))) return "text/html; charset=utf-8";
    if (name.endsWith(QLatin1String(".js"))) return "text/javascript; charset=utf-8";
    if (name.endsWith(QLatin1String(".css"))) return "text/css; charset=utf-8";
    if (name.endsWith(QLatin1String(".svg"))) return "image/svg+xml";
    if (name.endsWith(QLatin1String(".png"))) return "image/png";
    return "application/octet-stream";
}
} // namespace

PageFiles::PageFiles() {
    const QString root = QStringLiteral(":/webvoice/page");
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        // Cutting off the root keeps the leading slash, so the keys have the form of request
        // paths, such as "/index.html".
        m_files.insert(path.mid(root.size()), File{contentTypeOf(path), f.readAll()});
    }
}

const PageFiles::File* PageFiles::find(const QString& path) const {
    const QString name = path == QLatin1String("/") ? QStringLiteral("/index.html") : path;
    auto it = m_files.constFind(name);
    // The pointer goes into m_files, which is filled only in the constructor, so it holds as long
    // as this object does.
    return it == m_files.constEnd() ? nullptr : &it.value();
}

} // namespace korvel::webvoice
