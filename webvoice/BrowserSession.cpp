// The bridge's protocol with the page, and its mapping onto roomhost's voice protocol.
#include "webvoice/BrowserSession.h"

#include "tools/roomvoice/RoomClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

namespace korvel::webvoice {

namespace {
// Control characters would let a chat text end its own line on the wire and forge the next one.
QString cleanChat(const QString& text, int maxChars) {
    // The cut comes first and each replacement is one for one, so the result never exceeds
    // maxChars UTF-16 units; trimming can only shorten it. "hi\nall" becomes "hi all", and a text
    // of nothing but line breaks becomes empty, which chat() drops.
    QString out = text.left(maxChars);
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return out.trimmed();
}
} // namespace

BrowserSession::BrowserSession(QWebSocket* socket, net::Reactor& reactor, const QString& voiceHost,
                               int voicePort, const SessionLimits& limits, QObject* parent)
    : QObject(parent), m_socket(socket), m_room(new roomvoice::RoomClient(reactor, this)),
      m_voiceHost(voiceHost), m_voicePort(voicePort), m_limits(limits),
      m_messages(limits.messagesPerSecond, limits.messageBurst),
      m_audio(limits.audioBytesPerSecond, limits.audioBurst),
      m_chats(limits.chatsPerSecond, limits.chatBurst) {
    m_socket->setParent(this);
    // Both limits are needed: a message may be split over several frames, each within the frame
    // limit.
    m_socket->setMaxAllowedIncomingFrameSize(quint64(limits.maxMessageBytes));
    m_socket->setMaxAllowedIncomingMessageSize(quint64(limits.maxMessageBytes));
    // The socket stops reading from the kernel when this much is unread: a flood waits in TCP, not here.
    m_socket->setReadBufferSize(4 * limits.maxMessageBytes);
    // One clock times all three budgets, so it has to run before the first message can be charged.
    m_clock.start();

    connect(m_socket, &QWebSocket::textMessageReceived, this, &BrowserSession::onText);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &BrowserSession::onBinary);
    connect(m_socket, &QWebSocket::disconnected, this, &BrowserSession::end);

    connect(m_room, &roomvoice::RoomClient::joined, this, &BrowserSession::onJoined);
    connect(m_room, &roomvoice::RoomClient::roomState, this, &BrowserSession::onRoomState);
    connect(m_room, &roomvoice::RoomClient::chatReceived, this, &BrowserSession::onChat);
    connect(m_room, &roomvoice::RoomClient::frameReceived, this,
            [this](const QByteArray& frame, qint64) { onFrame(frame); });
    connect(m_room, &roomvoice::RoomClient::frameSent, this, [this] {
        ++m_counters.framesUp;
        // The first frame of a talk asks who holds the floor now, once it has had time to arrive.
        if (m_talking && !m_floorAsked) {
            m_floorAsked = true;
            QTimer::singleShot(150, this, &BrowserSession::refreshState);
        }
    });
    connect(m_room, &roomvoice::RoomClient::failed, this, &BrowserSession::onRoomFailed);

    // Bounds only the wait for the page's own request: join() stops it as soon as a valid room
    // number arrives, not when the voice port answers.
    m_joinTimeout.setSingleShot(true);
    m_joinTimeout.setInterval(limits.joinTimeoutMs);
    connect(&m_joinTimeout, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("bad"), QStringLiteral("no join")); });
    m_joinTimeout.start();
    m_stateTimer.setInterval(limits.stateRefreshMs);
    connect(&m_stateTimer, &QTimer::timeout, this, &BrowserSession::refreshState);
}

BrowserSession::~BrowserSession() = default;

// Each message costs one token whatever its size; sizes are bounded by the socket's limits and,
// for audio, by a byte budget of its own. Text and binary messages share this budget, and running
// out ends the session. Messages still delivered after the end are refused without being charged.
bool BrowserSession::admitMessage(qsizetype bytes) {
    Q_UNUSED(bytes);
    if (m_ended) return false;
    if (m_messages.take(1, m_clock.elapsed())) return true;
    m_socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many messages"));
    end();
    return false;
}

void BrowserSession::badMessage(const QString& why) {
    ++m_counters.badMessages;
    // The message that reaches the limit ends the session instead of getting a reply: with a limit
    // of 3, two bad messages are answered with an error and the third closes the socket.
    if (m_counters.badMessages >= m_limits.maxBadMessages) {
        fail(QStringLiteral("bad"), why);
        return;
    }
    sendJson({{QStringLiteral("type"), QStringLiteral("error")},
              {QStringLiteral("code"), QStringLiteral("bad")},
              {QStringLiteral("detail"), why}},
             true);
}

void BrowserSession::onText(const QString& message) {
    if (!admitMessage(message.size())) return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        badMessage(QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject m = doc.object();
    const QString type = m.value(QLatin1String("type")).toString();
    // join is tested first because it is the one request valid outside a room; a repeated one is
    // turned down inside join(). Further down, a talk without a boolean "on" counts as off, and a
    // chat whose text is not a string ends up as an unknown message.
    if (type == QLatin1String("join"))
        join(m);
    else if (!m_room->isJoined())
        badMessage(QStringLiteral("not in a room yet"));
    else if (type == QLatin1String("talk"))
        talk(m.value(QLatin1String("on")).toBool());
    else if (type == QLatin1String("chat") && m.value(QLatin1String("text")).isString())
        chat(m.value(QLatin1String("text")).toString());
    else if (type == QLatin1String("state"))
        refreshState();
    else
        badMessage(QStringLiteral("unknown message"));
}

void BrowserSession::join(const QJsonObject& message) {
    const QJsonValue room = message.value(QLatin1String("room"));
    const double n = room.toDouble(-1);
    // The number must be a JSON number without a fraction, from 0 to 32767: "12" in quotes fails
    // isDouble, and 3.5 fails because int(n) gives 3. A refused number leaves m_joinAsked unset
    // and the join timeout running, so the page may try again within the remaining time.
    if (m_joinAsked || !room.isDouble() || n != double(int(n)) || n < 0 || n > 32767) {
        badMessage(m_joinAsked ? QStringLiteral("already joined") : QStringLiteral("bad room number"));
        return;
    }
    // Never reset, so a session asks for one room in its life, whatever the outcome.
    m_joinAsked = true;
    m_joinTimeout.stop();
    m_roomNumber = int(n);
    m_room->joinRoom(m_voiceHost, m_voicePort, m_roomNumber);
}

void BrowserSession::onJoined(int index) {
    // Essential, so this reply passes the queue cap; an ordinary message could be dropped without
    // the page knowing it had joined.
    sendJson({{QStringLiteral("type"), QStringLiteral("joined")},
              {QStringLiteral("room"), m_roomNumber},
              {QStringLiteral("index"), index}},
             true);
    m_room->askRoomState();
    m_stateTimer.start();
}

void BrowserSession::onRoomState(const QString&, int micUser, const QList<int>& members) {
    // onRoomFailed reads this flag to tell a full room from a server that went away later.
    m_stateSeen = true;
    QJsonArray list;
    for (int m : members)
        list.append(m);
    sendJson({{QStringLiteral("type"), QStringLiteral("state")},
              {QStringLiteral("mic"), micUser},
              {QStringLiteral("members"), list},
              {QStringLiteral("self"), m_room->index()}});
}

void BrowserSession::onChat(const QString& text) {
    sendJson({{QStringLiteral("type"), QStringLiteral("chat")}, {QStringLiteral("text"), text}});
}

void BrowserSession::talk(bool on) {
    // A repeated on or off changes nothing, so a second "off" cannot release the microphone again
    // or restart the refresh timer.
    if (on == m_talking) return;
    m_talking = on;
    m_floorAsked = false;
    if (on) {
        m_stateTimer.setInterval(m_limits.talkingStateRefreshMs);
        return;
    }
    // What the encoder still holds goes up before the microphone is released, so the end of the
    // speech belongs to this talk. It passes through sendFrameUp and is dropped like any other
    // frame if the queue is full. The state request comes after the release, so that the page
    // learns who holds the floor next.
    const QByteArray last = m_encoder.flush();
    if (!last.isEmpty()) sendFrameUp(last);
    m_room->releaseMicrophone();
    m_room->askRoomState();
    m_stateTimer.setInterval(m_limits.stateRefreshMs);
}

void BrowserSession::chat(const QString& text) {
    const QString clean = cleanChat(text, m_limits.maxChatChars);
    if (clean.isEmpty()) return;
    // The chat budget is charged before the queue is looked at, so a text refused for a full queue
    // still uses up its token. Either refusal is answered with "slow" and does not count as a bad
    // message.
    if (!m_chats.take(1, m_clock.elapsed()) || m_room->unitsWaiting() >= m_limits.maxUpstreamUnits) {
        sendJson({{QStringLiteral("type"), QStringLiteral("error")},
                  {QStringLiteral("code"), QStringLiteral("slow")}},
                 true);
        return;
    }
    m_room->sendChat(clean);
}

void BrowserSession::onBinary(const QByteArray& message) {
    if (!admitMessage(message.size())) return;
    // The order matters: audio that arrives outside a room or outside a talk is dropped before the
    // byte budget is charged, so it takes nothing from the next talk. droppedUp grows by one per
    // message here, but by one per frame in sendFrameUp.
    if (!m_room->isJoined() || !m_talking || !m_audio.take(double(message.size()), m_clock.elapsed())) {
        ++m_counters.droppedUp;
        return;
    }
    for (const QByteArray& frame : m_encoder.push(message))
        sendFrameUp(frame);
}

void BrowserSession::sendFrameUp(const QByteArray& frame) {
    // Dropping a frame at the cap keeps the delay of live speech bounded; queueing it would make
    // everything behind it later.
    if (m_room->unitsWaiting() >= m_limits.maxUpstreamUnits) {
        ++m_counters.droppedUp;
        return;
    }
    m_room->sendFrame(frame);
}

void BrowserSession::onFrame(const QByteArray& frame) {
    // Decoded even when it cannot go out, so the decoder's state follows the stream.
    const QByteArray muLaw = m_decoder.decode(frame);
    if (m_ended) return;
    if (m_socket->bytesToWrite() > m_limits.maxQueuedBytes) {
        ++m_counters.droppedDown;
        // Only an unbroken run of drops ends the session: one frame that gets through sets the
        // count back to 0, so a page that stalls now and then stays connected.
        if (++m_droppedInRow >= m_limits.maxDroppedInRow)
            fail(QStringLiteral("slow"), QStringLiteral("page does not read"));
        return;
    }
    m_droppedInRow = 0;
    m_socket->sendBinaryMessage(muLaw);
    ++m_counters.framesDown;
}

void BrowserSession::refreshState() {
    if (m_ended || !m_room->isJoined()) return;
    // A refresh waits while units are queued: it would only lengthen the queue.
    if (m_room->unitsWaiting() > 1) return;
    m_room->askRoomState();
}

bool BrowserSession::sendJson(const QJsonObject& message, bool essential) {
    if (m_ended) return false;
    // State and chat messages are skipped while the page is behind. A lost state is made good by
    // the next refresh, but a lost chat text is not sent again.
    if (!essential && m_socket->bytesToWrite() > m_limits.maxQueuedBytes) return false;
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    return true;
}

void BrowserSession::onRoomFailed(const QString& why) {
    // Which of the voice port's ways of saying no this was: no answer, a close before the join reply
    // (no such room), a close right after it (the room is full), or a close later (the server went away).
    QString code;
    if (!m_room->hasConnected())
        code = QStringLiteral("unreachable");
    else if (!m_room->isJoined())
        code = QStringLiteral("refused");
    else if (!m_stateSeen)
        code = QStringLiteral("full");
    else
        code = QStringLiteral("gone");
    fail(code, why);
}

void BrowserSession::fail(const QString& code, const QString& detail) {
    if (m_ended) return;
    // The error has to be sent before end(), because sendJson refuses everything once m_ended is
    // set. The code also travels as the close reason, the detail only in this message.
    sendJson({{QStringLiteral("type"), QStringLiteral("error")},
              {QStringLiteral("code"), code},
              {QStringLiteral("detail"), detail}},
             true);
    m_socket->close(QWebSocketProtocol::CloseCodeNormal, code);
    end();
}

void BrowserSession::end() {
    if (m_ended) return;
    // Set before the room is closed and ended() is emitted, so a call to fail() or end() coming
    // back from either returns at once and ended() is emitted once.
    m_ended = true;
    m_joinTimeout.stop();
    m_stateTimer.stop();
    m_room->close();
    emit ended();
    // A socket that is already unconnected will not emit disconnected again, so deletion is
    // scheduled here rather than left to the connection below.
    if (m_socket->state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
        return;
    }
    // The closing handshake carries the last error to the page; a peer that never answers it is cut off.
    connect(m_socket, &QWebSocket::disconnected, this, &QObject::deleteLater);
    // With the session as context, the timer's call is dropped if the session has already been
    // deleted after an orderly close.
    QTimer::singleShot(kCloseWaitMs, this, [this] {
        m_socket->abort();
        deleteLater();
    });
}

} // namespace korvel::webvoice
