// One write of a server to a control, as the tests of texts and audio in one stream spell it: "F0", "F1"..
// are whole chunks, "F1<300" and "F1>300" the two parts of one cut at byte 300, anything else a text in the
// controls' code page. Needs korvel::platform.
#pragma once

#include "platform/text/CodePage.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace korvel::testsupport {

// The bytes of one write; each chunk it completes (whole, or its second part) is appended to completed.
inline QByteArray streamWrite(const QStringList& parts, const QList<QByteArray>& chunks,
                              QList<QByteArray>* completed) {
    QByteArray bytes;
    for (const QString& part : parts) {
        if (part.startsWith(u'F')) {
            const QByteArray& c = chunks[part.mid(1, 1).toInt()];
            bytes += part.size() == 2 ? c : part[2] == u'<' ? c.left(300) : c.mid(300);
            if (part.size() == 2 || part[2] == u'>') *completed << c;
        } else {
            bytes += korvel::text::encode(part);
        }
    }
    return bytes;
}

} // namespace korvel::testsupport
