// Request line and header fields; strict, since anything odd is refused rather than guessed at.
#include "webvoice/HttpHead.h"

#include <QList>
#include <QUrl>

namespace korvel::webvoice {

namespace {
// Compares whole list items, not substrings: "keep-alive, Upgrade" contains the token "upgrade",
// while "upgrades" does not.
bool hasToken(const QByteArray& value, const char* token) {
    for (const QByteArray& part : value.split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}
} // namespace

bool parseHttpHead(const QByteArray& head, HttpHead* out) {
    if (!head.endsWith("\r\n\r\n")) return false;
    QList<QByteArray> lines;
    // Removing only the blank line's CR LF leaves each remaining line with its own ending, so the
    // search below finds one every time.
    const QByteArray body = head.left(head.size() - 2); // every line ends in CR LF
    for (qsizetype at = 0; at < body.size();) {
        const qsizetype end = body.indexOf("\r\n", at);
        const QByteArray line = body.mid(at, end - at);
        if (line.contains('\n') || line.contains('\r')) return false;
        lines.append(line);
        at = end + 2;
    }
    if (lines.isEmpty()) return false;
    const QList<QByteArray> parts = lines.first().split(' ');
    // Splitting on single spaces means a doubled space yields an extra part and is refused.
    if (parts.size() != 3 || parts[0].isEmpty() || !parts[1].startsWith('/') ||
        !(parts[2] == "HTTP/1.1" || parts[2] == "HTTP/1.0"))
        return false;
    for (char c : parts[0]) {
        if (c < 'A' || c > 'Z') return false;
    }
    // From here on *out is being filled, and a bad header field can still return false, so its
    // contents count only when the result is true.
    out->method = parts[0];
    QByteArray target = parts[1];
    const qsizetype q = target.indexOf('?');
    if (q >= 0) target.truncate(q);
    // The query is cut off but percent escapes stay as sent: "/a%20b?x=1" gives "/a%20b".
    out->path = QString::fromLatin1(target);
    out->version = parts[2];
    out->headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return false;
        const QByteArray name = line.left(colon).toLower();
        // Refuses "Host : x" as well as folded continuation lines that contain a colon.
        if (name.contains(' ') || name.contains('\t')) return false;
        out->headers.insert(name, line.mid(colon + 1).trimmed());
    }
    return true;
}

bool HttpHead::wantsWebSocket() const {
    return hasToken(header("upgrade"), "websocket") && hasToken(header("connection"), "upgrade");
}

bool HttpHead::sameOrigin() const {
    const QByteArray origin = header("origin");
    // Browsers send Origin with a WebSocket handshake; a client that sends none is let through.
    if (origin.isEmpty()) return true;
    const QUrl url(QString::fromLatin1(origin));
    if (!url.isValid() || url.host().isEmpty()) return false;
    QString authority = url.host();
    if (authority.contains(QLatin1Char(':'))) authority = QLatin1Char('[') + authority + QLatin1Char(']');
    if (url.port() >= 0) authority += QLatin1Char(':') + QString::number(url.port());
    return authority.compare(QString::fromLatin1(header("host")), Qt::CaseInsensitive) == 0;
}

} // namespace korvel::webvoice
