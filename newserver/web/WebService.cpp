// Request handling and page filling of the portal.
#include "newserver/web/WebService.h"

#include "newserver/RoomTable.h"
#include "newserver/Settings.h"
#include "newserver/web/RequestParsing.h"
#include "newserver/web/ResponseSink.h"
#include "platform/text/CodePage.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace korvel::roomhost {

namespace {

// The file's bytes in one buffer of its size (one read more to see the end); nullopt when a read fails.
// Takes over fd.
std::optional<QByteArray> readWholeFile(int fd, qint64 sizeHint) {
    QByteArray bytes;
    qsizetype have = 0;
    // The hint is held between 0 and 64 MB, so a wrong size can't ask for a huge buffer, and one
    // spare byte is added. For a 100-byte file room is 101: after 100 bytes the next read still
    // has one byte to ask for and gets 0, the end.
    qsizetype room = qsizetype(qBound(qint64(0), sizeHint, qint64(64 * 1024 * 1024))) + 1;
    bytes.resize(room);
    for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + have, size_t(room - have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        have += n;
        // Reached when the file is longer than the hint. Without the doubling the next read would
        // ask for 0 bytes, return 0 and pass for the end of the file, cutting the page short.
        if (have == room) {
            room *= 2;
            bytes.resize(room);
        }
    }
    ::close(fd);
    bytes.resize(have);
    return bytes;
}

// The five head pieces of a content type, in wire bytes (they are plain ASCII), made once per type.
struct HeadPieces {
    QString type;
    QByteArray pieces[5];
};

// The reference points into static storage, so it stays valid while HandleRequest walks the
// pieces. A type that is not in the table gets the octet-stream head.
const HeadPieces& headFor(const QString& type) {
    static const auto make = [](const char* t) {
        return HeadPieces{QString::fromLatin1(t),
                          {QByteArray("HTTP/1.1 200 OK\r\n"), QByteArray("Content-Type: ") + t + "\r\n",
                           QByteArray("Server: Korvel.Net/1.0\r\n"), QByteArray("Accept-Ranges: bytes\r\n"),
                           QByteArray("\r\n")}};
    };
    static const HeadPieces table[] = {make("image/jpeg"), make("text/html"),  make("image/gif"),
                                       make("image/bmp"),  make("audio/midi"), make("application/msword")};
    static const HeadPieces other = make("application/octet-stream");
    for (const HeadPieces& h : table) {
        if (h.type == type) return h;
    }
    return other;
}

const QString kCrLf = QStringLiteral("\r\n");
const QString kNotFound = QStringLiteral("NoFound File");
const QString kEmptyCategory = QStringLiteral(u"<center><font color=red>该类型目前暂无房间</font></center>");
// Leaves a row open for roomList to add cells to; kRowBreak closes that row and opens the next,
// and kTableClosing ends the last one.
const QString kTableOpening =
    QStringLiteral("<table width=75% border=0 align=center cellpadding=0 cellspacing=1 height=31>\r\n"
                   "<tr bgcolor=#FAF8F3 height=30>\r\n");
const QString kRowBreak = QStringLiteral("</tr>\r\n<tr bgcolor=#FAF8F3 height=30>");
const QString kTableClosing = QStringLiteral("</tr></table>\r\n");
// Closes the link that roomList opened around the room name; the count and the closing bracket
// follow it there.
const QString kPeopleOpening = QStringLiteral(u"</a>(人数:");
const QString kAreaImage = QStringLiteral("<image src=images/area.jpg>");
const QString kChannelImage = QStringLiteral("<image src=images/channel.jpg>");
const QString kSetupImage = QStringLiteral("<image src=images/setup.jpg>");

// Characters from 0x80 up pass, so names outside ASCII still reach the file lookup.
bool hasControl(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    }
    return false;
}

// Compares whole segments between backslashes: "a\..\b" is caught, "a..b.htm" is not.
bool hasDotDotSegment(const QString& name) {
    const QStringList parts = name.split(QLatin1Char('\\'));
    return parts.contains(QStringLiteral(".."));
}

// A number column read from the catalogue, when it holds a whole number.
std::optional<qlonglong> wholeNumber(const QVariant& value) {
    // A NULL column is turned away before the conversion, so it can't be taken for the number 0.
    if (value.isNull() || !value.isValid()) return std::nullopt;
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

} // namespace

// The settings and the room table are held by reference: both must outlive this object, and later
// changes to them show in the next request.
WebService::WebService(const Settings& settings, db::Connection& catalogue, const RoomTable& rooms)
    : m_settings(settings), m_catalogue(catalogue), m_rooms(rooms) {}

// The comparison is case-sensitive and takes exactly four characters, so "index.html" ends in
// "html" and gets octet-stream. Only names that yield text/html have their placeholders filled in
// HandleRequest.
QString WebService::contentType(const QString& fileName) {
    const QString tail = fileName.right(4);
    if (tail == QLatin1String(".txt") || tail == QLatin1String(".htm")) return QStringLiteral("text/html");
    if (tail == QLatin1String(".doc")) return QStringLiteral("application/msword");
    if (tail == QLatin1String(".jpg")) return QStringLiteral("image/jpeg");
    if (tail == QLatin1String(".gif")) return QStringLiteral("image/gif");
    if (tail == QLatin1String(".bmp")) return QStringLiteral("image/bmp");
    if (tail == QLatin1String(".mid")) return QStringLiteral("audio/midi");
    return QStringLiteral("application/octet-stream");
}

// "a\r\nb" becomes "\r\na\r\nb". A break at the very end adds no empty line, so "a\r\n" gives
// "\r\na"; a lone LF stays inside its line, and an empty text gives an empty page.
QString WebService::textPage(const QString& fileText) {
    QString page;
    qsizetype start = 0;
    const qsizetype n = fileText.size();
    while (start < n) {
        qsizetype end = start;
        while (end < n && fileText.at(end) != QLatin1Char('\r'))
            ++end;
        page += kCrLf;
        page += QStringView(fileText).mid(start, end - start);
        if (end >= n) break;
        start = end + 1;
        if (start < n && fileText.at(start) == QLatin1Char('\n')) ++start;
    }
    return page;
}

// Signs and spaces are refused, leading zeros are not: "007" gives 7.
std::optional<qint32> WebService::validId(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    qint64 n = 0;
    for (QChar c : value) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        n = n * 10 + (c.unicode() - '0');
        // Testing after each digit keeps n far inside 64 bits however long the text is. 2147483647
        // passes; 2147483648 is refused.
        if (n > std::numeric_limits<qint32>::max()) return std::nullopt;
    }
    return qint32(n);
}

// The head goes out before the file is looked up, so whatever is found later can't change the
// status line. The method is const but may replace m_files and m_filesFor without a lock, so calls
// on one object must not overlap.
void WebService::HandleRequest(const QString& request, ResponseSink& sink) const {
    const std::optional<QString> name =
        GetRequestFile(request, false, m_settings.webRoot, m_settings.defaultPage);
    // Without a name the connection closes before any byte of the head is sent.
    if (!name) {
        sink.close();
        return;
    }
    const QString type = contentType(*name);
    // The pieces are ASCII: their text and their bytes are the same.
    for (const QByteArray& piece : headFor(type).pieces) {
        // A connection that is no longer established is passed over quietly; only a send that
        // fails on a live one closes it.
        if (sink.isEstablished() && !sink.sendBytes(piece)) {
            sink.close();
            return;
        }
    }

    // An empty name (no target) and a target with control bytes name no file.
    WebRootFiles::Opened file;
    if (!name->isEmpty() && !hasControl(RequestTarget(request)) && !hasDotDotSegment(*name)) {
        // A web root changed in the settings takes effect here, at the next request that passes
        // the name checks.
        if (m_settings.webRoot != m_filesFor) {
            m_filesFor = m_settings.webRoot;
            m_files = WebRootFiles(m_filesFor);
        }
        file = m_files.open(*name);
    }
    // The not-found text follows the head already sent, with the content type of the name that was
    // asked for.
    if (file.result == WebRootFiles::Opened::Missing) {
        if (sink.isEstablished() && !sink.sendText(kNotFound)) sink.close();
        return;
    }
    if (file.result == WebRootFiles::Opened::Unreadable) {
        sink.close();
        return;
    }

    if (type != QLatin1String("text/html")) {
        // Bytes go out as they are, in pieces as the connection takes them: a peer that does not read
        // holds one piece, not the file.
        if (!sink.isEstablished()) {
            ::close(file.fd);
            return;
        }
        // The descriptor is not closed here after this call, whether it succeeds or fails; it is
        // left to sendFile.
        if (!sink.sendFile(file.fd, file.size)) sink.close();
        return;
    }
    // Pages are read whole because their placeholders are replaced in the decoded text.
    // readWholeFile closes the descriptor on success and on failure.
    const std::optional<QByteArray> read = readWholeFile(file.fd, file.size);
    if (!read) {
        sink.close();
        return;
    }
    const QByteArray& bytes = *read;
    const QString page = FillTemplate(textPage(text::decode(bytes)), *name, request);
    if (!page.isEmpty() && sink.isEstablished() && !sink.sendText(page)) sink.close();
}

// The replacements run one after another over the same text, so a marker inside an inserted value
// is filled by a later step: a page title holding "<!--id-->" would show the id.
QString WebService::FillTemplate(const QString& page, const QString& fileName, const QString& request) const {
    const QString idText = GetRequestValue(QStringLiteral("id"), request);
    const std::optional<qint32> id = validId(idText);

    QString filled = page;
    filled.replace(QLatin1String("<!--title-->"), m_settings.pageTitle);
    // A valid id is shown as it was typed, so "007" stays "007" while the lookups use 7. An
    // invalid one removes the marker.
    filled.replace(QLatin1String("<!--id-->"), id ? idText : QString());
    filled.replace(QLatin1String("<!--host-->"), m_settings.voiceHost);
    filled.replace(QLatin1String("<!--port-->"), QString::number(quint16(m_settings.voicePort)));

    const bool category = fileName == QLatin1String("room.htm");
    // Comes before the lookups of this page. Without a valid id the helpers below return before
    // they ask the catalogue, so it is not needed.
    if (id && (category || fileName == QLatin1String("main.htm"))) m_catalogue.beginPage();
    if (category) {
        // Both lookups run even when the page holds neither marker, since the replacement texts
        // are built first.
        filled.replace(QLatin1String("<!--roomtypeimage-->"), categoryImage(id));
        filled.replace(QLatin1String("<!--roomdata-->"), roomList(id));
        return filled;
    }
    if (fileName == QLatin1String("main.htm")) return roomPage(filled, id);
    return filled;
}

QString WebService::categoryImage(std::optional<qint32> id) const {
    if (!id) return kAreaImage;
    const std::optional<QVariant> classId = m_catalogue.categoryClassId(*id);
    if (!classId) return kAreaImage;
    const std::optional<qlonglong> n = wholeNumber(*classId);
    // An empty n equals neither 1 nor 2, so a class id that is NULL or not a number ends at the
    // setup image, while a category that was not found has already returned the area image.
    if (n == 1) return kAreaImage;
    if (n == 2) return kChannelImage;
    return kSetupImage;
}

QString WebService::roomList(std::optional<qint32> id) const {
    if (!id) return kEmptyCategory;
    const auto rooms = m_catalogue.categoryRooms(*id);
    // A failed lookup and a category without rooms give the same text.
    if (!rooms || rooms->empty()) return kEmptyCategory;
    QString list = kTableOpening;
    // About 200 characters per room is only an estimate that saves reallocations; longer names
    // still fit.
    list.reserve(kTableOpening.size() + qsizetype(rooms->size()) * 200);
    int count = 0;
    for (const PortalCatalogue::RoomEntry& room : *rooms) {
        const std::optional<qlonglong> roomId = wholeNumber(room.roomid);
        // The upper bound comes before the narrowing to int, where 4294967297 would turn into 1
        // and show another room's count. hasSlot must hold before slot() is called below.
        if (roomId && *roomId <= std::numeric_limits<int>::max() && m_rooms.hasSlot(int(*roomId))) {
            const QString roomName = room.roomname.isNull() ? QString() : room.roomname.toString();
            list += QLatin1String("<td><div align=center><a href=main.htm?id=");
            list += QString::number(*roomId);
            list += QLatin1String(" onMouseOver=\"window.status='");
            list += roomName;
            list += QLatin1String("';return true\" onMouseOut=\"window.status='';return true\">");
            list += roomName;
            list += kPeopleOpening;
            list += QString::number(m_rooms.slot(int(*roomId)).UserNum);
            list += QLatin1String(")</div></td>\r\n");
        }
        // Counts catalogue entries, including those without a slot that added no cell, so a row
        // can hold fewer than four. With 8 entries the row breaks after the 4th and the 8th, and
        // the closing text ends an empty last row.
        ++count;
        if (count % 4 == 0) list += kRowBreak;
    }
    list += kTableClosing;
    return list;
}

// Works on its own copy of the page. Where the id, the row or a column value is absent the marker
// stays, and as an HTML comment it is not displayed.
QString WebService::roomPage(QString page, std::optional<qint32> id) const {
    if (!id) return page;
    const std::optional<PortalCatalogue::RoomRow> row = m_catalogue.room(*id);
    if (!row) return page;
    if (const std::optional<qlonglong> maxnum = wholeNumber(row->maxnum))
        page.replace(QLatin1String("<!--maxnum-->"), QString::number(*maxnum));
    if (!row->roomname.isNull()) page.replace(QLatin1String("<!--roomname-->"), row->roomname.toString());
    if (!row->roomtitle.isNull()) page.replace(QLatin1String("<!--roomtitle-->"), row->roomtitle.toString());
    return page;
}

} // namespace korvel::roomhost
