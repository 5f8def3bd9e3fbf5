// roomhost's voice protocol as a client speaks it.
#include "tools/roomvoice/RoomClient.h"

#include "platform/net/Connection.h"
#include "platform/text/CodePage.h"
#include "tools/roomvoice/ChatText.h"
#include "tools/roomvoice/FrameLog.h"

namespace korvel::roomvoice {

RoomClient::RoomClient(net::Reactor& reactor, QObject* parent)
    : QObject(parent), m_conn(new net::Connection(reactor, this)) {
    m_gap.setSingleShot(true);
    // A coarse timer may fire a little early and so cut the gap short.
    m_gap.setTimerType(Qt::PreciseTimer);
    m_gap.setInterval(kUnitGapMs);
    connect(&m_gap, &QTimer::timeout, this, [this] {
        // Cleared first, or pump() would return at once and the queue would stand still.
        m_gapRunning = false;
        pump();
    });
    connect(m_conn, &net::Connection::connected, this, &RoomClient::onConnected);
    connect(m_conn, &net::Connection::dataArrival, this, &RoomClient::onData);
    connect(m_conn, &net::Connection::closed, this, &RoomClient::onClosed);
    connect(m_conn, &net::Connection::error, this, &RoomClient::onError);
}

RoomClient::~RoomClient() = default;

// Sends nothing yet: the join goes out from onConnected(). Index 0 makes handleLine() take the
// next "#user" line as the join reply, and clearing m_failed allows one new failed() for this
// attempt.
void RoomClient::joinRoom(const QString& host, int port, int room) {
    m_room = room;
    m_index = 0;
    m_failed = false;
    m_hasConnected = false;
    m_conn->connectToHost(host, port);
}

void RoomClient::onConnected() {
    m_hasConnected = true;
    queue(text::encode(QStringLiteral("#room%1").arg(m_room)), false);
}

void RoomClient::askRoomState() {
    // Counts the open requests, since handleLine() takes a "#line" text for a reply just while one
    // is owed.
    ++m_stateRequests;
    queue(QByteArrayLiteral("#user"), false);
}

void RoomClient::sendChat(const QString& text) {
    for (const QByteArray& unit : chatUnits(text::encode(text)))
        queue(unit, false);
}

void RoomClient::sendFrame(const QByteArray& frame) {
    queue(frame, true);
}

void RoomClient::releaseMicrophone() {
    queue(QByteArrayLiteral("#micc"), false);
}

bool RoomClient::sendIdle() const {
    return m_out.empty() && m_conn->bytesToSend() == 0;
}

void RoomClient::close() {
    m_out.clear();
    m_conn->close();
}

void RoomClient::queue(const QByteArray& bytes, bool audio) {
    // An empty unit would use up a gap and send nothing.
    if (bytes.isEmpty()) return;
    m_out.push_back({bytes, audio});
    pump();
}

// Sends at most one unit, then starts the gap whose timeout calls this again. Three units queued
// together leave at about 0, 15 and 30 ms. The gap runs even when the queue is empty, so a unit
// queued 5 ms after the last one still waits. Before the connection is made, units stay in the
// queue.
void RoomClient::pump() {
    if (m_gapRunning || m_out.empty() || !m_conn->isConnected()) return;
    const Unit u = m_out.front();
    m_out.pop_front();
    // Stamped before the write: the peer may have it before sendData returns.
    const qint64 at = wallMicros();
    m_conn->sendData(u.bytes);
    if (u.audio) emit frameSent(u.bytes, at);
    m_gapRunning = true;
    m_gap.start();
}

void RoomClient::onData() {
    const QByteArray arrival = m_conn->getData();
    // One arrival can hold several units, and its frames all get this same time.
    const qint64 at = wallMicros();
    for (const RoomStreamParser::Unit& u : m_parser.feed(arrival)) {
        if (u.kind == RoomStreamParser::Unit::Audio)
            emit frameReceived(u.bytes, at);
        else
            handleLine(u.bytes);
    }
}

void RoomClient::handleLine(const QByteArray& line) {
    const QString text = text::decode(line);
    // "#user7" gives index 7. Once joined, or when no positive number follows, such a line goes on
    // as chat.
    if (m_index == 0 && text.startsWith(QLatin1String("#user"))) {
        bool ok = false;
        const int index = text.mid(5).toInt(&ok);
        if (ok && index > 0) {
            m_index = index;
            emit joined(index);
            return;
        }
    }
    if (m_stateRequests > 0 && text.startsWith(QLatin1String("#line"))) {
        --m_stateRequests;
        // "#line3|3|8" gives holder 3 and members 3 and 8. A part that is no number, such as the
        // empty one after a trailing bar, is left out of the members, and an unreadable holder
        // counts as 0.
        const QStringList parts = text.mid(5).split(QLatin1Char('|'));
        QList<int> members;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            bool ok = false;
            const int m = parts.at(i).toInt(&ok);
            if (ok) members.append(m);
        }
        emit roomState(text, parts.value(0).toInt(), members);
        return;
    }
    emit chatReceived(text);
}

void RoomClient::onClosed() {
    m_conn->close();
    // onError() sets the same flag, so an error followed by a close is reported once, with the
    // text of whichever came first. An index still at 0 means the join was not answered.
    if (m_failed) return;
    m_failed = true;
    emit failed(
        m_index == 0
            ? QStringLiteral("the server closed the connection before the join reply "
                             "(no room %1 there?)")
                  .arg(m_room)
            : QStringLiteral("the server closed the connection (the room %1 is full, or the server stopped)")
                  .arg(m_room));
}

void RoomClient::onError(int number, const QString& description) {
    m_conn->close();
    if (m_failed) return;
    m_failed = true;
    emit failed(QStringLiteral("connection error %1: %2").arg(number).arg(description));
}

} // namespace korvel::roomvoice
