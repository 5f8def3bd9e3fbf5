// The head of one HTTP/1.x request, as far as the bridge needs it.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace korvel::webvoice {

struct HttpHead {
    QByteArray method;
    QString path; // the target without its query, percent-decoding not applied
    QByteArray version;
    QHash<QByteArray, QByteArray> headers; // names in lower case; a repeated name keeps its last value

    QByteArray header(const char* name) const { return headers.value(QByteArray(name)); }
    // An "Upgrade: websocket" request (Connection naming Upgrade).
    bool wantsWebSocket() const;
    // True when no Origin is given, or the Origin names the same host and port as Host.
    bool sameOrigin() const;
};

// Parses bytes up to and including the blank line. False for anything that is not a well-formed head.
bool parseHttpHead(const QByteArray& head, HttpHead* out);

} // namespace korvel::webvoice
