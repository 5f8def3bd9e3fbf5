// The control's algorithms: ConnectServer, the talk action, arrivals, the drain of the play queue, closing.
#include "serverclient/VoiceControl.h"

#include "platform/net/Connection.h"
#include "platform/net/EventLoop.h"
#include "platform/net/Reactor.h"
#include "platform/text/CodePage.h"
#include "serverclient/ServerCommand.h"

#include <QDateTime>
#include <utility>

namespace korvel::serverclient {

using audio::VB_FALSE;
using audio::VB_TRUE;

namespace {
constexpr qint16 kStream = 1; // the control plays everything as stream 1
}

// Marks an action on the stack; the last one to return carries out a deletion asked for meanwhile.
class VoiceControl::Busy {
public:
    explicit Busy(VoiceControl& c) : m_c(c) { ++m_c.m_busy; }
    ~Busy() {
        if (--m_c.m_busy == 0 && m_c.m_deleteWhenIdle) m_c.deleteLater();
    }

private:
    VoiceControl& m_c;
};

VoiceControl::VoiceControl(QObject* parent)
    : QObject(parent), m_reactor(new net::Reactor(this)), m_socket(new net::Connection(*m_reactor, this)),
      m_hotkey(new QTimer(this)), m_chatTime(new QTimer(this)), m_sound(new QTimer(this)),
      m_textHold(new QTimer(this)),
      m_playStart(new audio::PlaybackStart([this] { PlayQueuedStreams(); }, this)) {
    m_target = std::make_unique<audio::ConnectionTarget>(*m_socket);
    m_closing = VB_FALSE;
    m_wave = wave::createWaveBackend(wave::WaveSettings{});
    createEngine();
    m_talkEnabled = false;
    m_progressWidth = 0;

    m_hotkey->setInterval(300);
    m_chatTime->setInterval(30000);
    m_sound->setInterval(300);
    connect(m_hotkey, &QTimer::timeout, this, &VoiceControl::hotkeyTick);
    connect(m_chatTime, &QTimer::timeout, this, &VoiceControl::chatTimeTick);
    connect(m_sound, &QTimer::timeout, this, &VoiceControl::soundTick);
    m_hotkey->start();
    m_textHold->setSingleShot(true);
    m_textHold->setInterval(100);
    connect(m_textHold, &QTimer::timeout, this, [this] {
        if (m_terminated) return;
        Busy busy(*this);
        takeUnits(m_taker.finish(), false);
    });

    connect(m_socket, &net::Connection::dataArrival, this, &VoiceControl::onDataArrival);
    connect(m_socket, &net::Connection::closed, this, [this] { onLinkLost({}); });
    // An established connection that fails ends like a close by the server; a failing connect only ends
    // the wait in setConnectServer.
    connect(m_socket, &net::Connection::error, this, [this](int, const QString& description) {
        m_lastError = description;
        if (m_talkEnabled) onLinkLost(description);
    });
}

VoiceControl::~VoiceControl() {
    terminate();
    m_engine.reset();
    m_wave.reset();
    m_target.reset();
    delete m_socket; // before the reactor it is registered with
    m_socket = nullptr;
}

void VoiceControl::createEngine() {
    m_engine.reset();
    m_engine = std::make_unique<audio::WaveStream>(*m_wave, m_reporter);
    m_engine->InitACMCodec(49, 0.2f);
    m_taker.setChunkFormat(m_engine->waveChunkSize, m_engine->waveCodec == 49);
    // A test's own waits stay unless the kind of device changes.
    if (m_playStart->deviceCarriesOn() != m_wave->outputCarriesOn())
        m_playStart->setDeviceCarriesOn(m_wave->outputCarriesOn());
}

bool VoiceControl::setAudioBackend(const wave::WaveSettings& settings) {
    return setWaveApi(wave::createWaveBackend(settings));
}

bool VoiceControl::setWaveApi(std::unique_ptr<wave::WaveApi> api) {
    if (!api || busy() || !enginesIdle()) return false;
    m_engine.reset();
    m_wave = std::move(api);
    createEngine();
    return true;
}

bool VoiceControl::enginesIdle() const {
    return m_engine->RecDeviceFree != VB_FALSE && m_engine->PlayDeviceFree != VB_FALSE &&
           m_engine->Recording == VB_FALSE && m_engine->Playing == VB_FALSE;
}

bool VoiceControl::hasStoredChunk(int stream) const {
    return m_engine->streamSlot(stream, m_engine->streamReadIdx(stream)).size() >= 3;
}

void VoiceControl::send(const QString& text) {
    m_socket->sendData(text::encode(text));
}

VoiceControl::ConnectResult VoiceControl::setConnectServer(const QString& text) {
    if (m_terminated) return ConnectResult::Superseded;
    Busy busy(*this);
    const ConnectionText c = ConnectionText::parse(text);
    if (c.result == ConnectionText::Result::TooFewFields) {
        emit hostError(hostErrorNumber(c.result), hostErrorText(c.result));
        return ConnectResult::HostError;
    }
    m_userName = c.userName;
    m_serverHost = c.serverHost;
    m_serverPort = c.serverPort;
    m_roomId = c.roomId;
    if (c.result == ConnectionText::Result::EmptyField) {
        m_dialogs.messageBox(QStringLiteral("用户信息不全，请重新登陆！"), QStringLiteral("提示"),
                             ui::Buttons::Ok, ui::Icon::None);
        return ConnectResult::Incomplete;
    }
    if (c.result != ConnectionText::Result::Ok) {
        emit hostError(hostErrorNumber(c.result), hostErrorText(c.result));
        return ConnectResult::HostError;
    }

    // A new assignment replaces the connection there is: a fresh login, possibly in another room.
    if (m_socket->state() != net::StateClosed) onServerClosed();
    const quint32 link = ++m_link;
    m_status.user = m_userName;
    m_status.host = m_serverHost;
    m_status.port = m_serverPort;
    m_status.room = m_roomId;
    m_lastError.clear();
    m_messageBeforeClose.clear();
    setLinkState(LinkStatus::State::Connecting);
    m_socket->connectToHost(c.serverHost, c.port);
    waitUntil([&] {
        if (m_terminated || m_link != link) return true;
        const int s = m_socket->state();
        return s != net::StateConnecting && s != net::StateResolvingHost && s != net::StateHostResolved;
    });
    if (m_terminated || m_link != link) return ConnectResult::Superseded;
    if (!m_socket->isConnected()) {
        // Closed again, so a later assignment starts afresh; the user is told where the server was sought.
        m_socket->close();
        setLinkState(LinkStatus::State::ConnectFailed, m_lastError);
        m_dialogs.messageBox(
            QStringLiteral("无法连接服务器 %1:%2，请稍后重试！").arg(m_serverHost, m_serverPort),
            QStringLiteral("提示"), ui::Buttons::Ok, ui::Icon::None);
        return ConnectResult::ConnectFailed;
    }

    m_talkEnabled = true;
    m_localIP = m_socket->localIP();
    m_localPort = QString::number(m_socket->localPort());
    send(loginText(m_userName, m_localIP, m_localPort, m_roomId));
    setLinkState(LinkStatus::State::LoggedIn);
    emit viewChanged();
    emit connectServerChanged();
    return ConnectResult::LoggedIn;
}

void VoiceControl::shiftProgress(int dx, int dy) {
    m_progressPos += QPoint(dx, dy);
}

void VoiceControl::talkAction() {
    if (m_terminated) return;
    if (!m_socket->isConnected() || m_sound->isActive()) return;
    Busy busy(*this);
    if (m_borderStyle == 0) {
        send(kTalkRequest);
        // The wait ends with the grant, and also when the connection goes (no talk starts then).
        const quint32 link = m_link;
        waitUntil([&] {
            return m_terminated || m_talkGranted != VB_FALSE || m_link != link || !m_socket->isConnected();
        });
        if (m_terminated || m_link != link || !m_socket->isConnected() || m_talkGranted == VB_FALSE) return;
        // A nested action may have started talking during the wait; the talk has begun already.
        if (m_borderStyle == 1) return;
        m_borderStyle = 1;
        shiftProgress(20, 30);
        m_chatTime->start();
        emit viewChanged();
        if (enginesIdle()) {
            m_engine->Recording = VB_TRUE;
            send(userTalkText(1));
            m_engine->RecordWave(0, *m_target);
            if (m_terminated) return;
            if (m_engine->RecDeviceFree != VB_FALSE && m_engine->PlayDeviceFree != VB_FALSE &&
                m_engine->Playing == VB_FALSE)
                PlayQueuedStreams();
        }
    } else {
        shiftProgress(-20, -30);
        m_borderStyle = 0;
        send(userTalkText(0));
        m_chatTime->stop();
        m_engine->Recording = VB_FALSE;
        emit viewChanged();
    }
}

void VoiceControl::endTalkLocally() {
    if (m_borderStyle == 1) {
        shiftProgress(-20, -30);
        m_borderStyle = 0;
    }
    m_chatTime->stop();
    m_engine->Recording = VB_FALSE;
}

void VoiceControl::hotkeyTick() {
    // Run from the loop rather than inside the tick: a timer does not fire again while its own handler is
    // on the stack, and a talk begun with F9 must be ended with F9 from inside its capture loop.
    if (m_keys && m_keys->isKeyDown(VK_F9))
        QMetaObject::invokeMethod(this, &VoiceControl::talkAction, Qt::QueuedConnection);
}

void VoiceControl::chatTimeTick() {
    talkAction();
    if (!m_terminated) m_chatTime->stop();
}

void VoiceControl::soundTick() {
    m_random.seed(quint32(QDateTime::currentMSecsSinceEpoch()));
    m_progressWidth = int(m_random.generateDouble() * 600);
    emit viewChanged();
}

void VoiceControl::PlayQueuedStreams() {
    if (m_terminated || !enginesIdle()) return;
    Busy busy(*this);
    m_engine->Playing = VB_TRUE;
    m_sound->start();
    while (const qint32 s = m_engine->StreamInQueue()) {
        const qint16 played = m_engine->PlayWave(0, qint16(s));
        if (m_terminated) return;
        m_engine->RemoveStreamFromQueue(qint16(s));
        // Chunks that came in while the last buffer played would otherwise wait for the next arrival.
        if (played != VB_FALSE && hasStoredChunk(s)) m_engine->AddStreamToQueue(qint16(s));
    }
    send(userTalkText(m_borderStyle));
    m_talkGranted = VB_FALSE;
    m_sound->stop();
    m_progressWidth = 0;
    m_engine->Playing = VB_FALSE;
    emit viewChanged();
}

void VoiceControl::onDataArrival(qint64) {
    if (m_terminated) return;
    Busy busy(*this);
    takeUnits(m_taker.take(m_socket->getData()), true);
}

void VoiceControl::takeUnits(const QList<audio::StreamTaker::Unit>& units, bool arrival) {
    // Chunks are stored before any command runs: a box or a talk action runs the event loop, and chunks
    // that arrive meanwhile come after these.
    bool audio = false;
    for (const audio::StreamTaker::Unit& u : units) {
        if (u.kind != audio::StreamTaker::Unit::Kind::Chunk) continue;
        m_engine->SaveStreamBuffer(kStream, u.bytes);
        m_engine->AddStreamToQueue(kStream);
        audio = true;
    }
    if (m_taker.holdsText())
        m_textHold->start();
    else
        m_textHold->stop();
    for (const audio::StreamTaker::Unit& u : units) {
        if (u.kind != audio::StreamTaker::Unit::Kind::Text) continue;
        onCommand(text::decode(u.bytes));
        if (m_terminated) return;
    }
    // An arrival of audio drains the queue, also one that brought only part of a chunk.
    if (arrival && m_taker.partialLength() > 0 && !m_taker.holdsText()) audio = true;
    if (audio && enginesIdle()) m_playStart->arrived(audio::chunksWaiting(*m_engine, kStream));
}

void VoiceControl::onCommand(const QString& text) {
    const ServerCommand c = ServerCommand::parse(text);
    // A kick is a message and then the close: kept before the box, which runs the loop the close comes in.
    m_messageBeforeClose = c.kind == ServerCommand::Kind::Message ? c.rest : QString();
    switch (c.kind) {
    case ServerCommand::Kind::Message:
        m_dialogs.messageBox(c.rest, QStringLiteral("服务器消息"), ui::Buttons::Ok, ui::Icon::None);
        break;
    case ServerCommand::Kind::Broadcast:
        m_dialogs.messageBox(c.rest, QStringLiteral("群发消息"), ui::Buttons::Ok, ui::Icon::None);
        break;
    case ServerCommand::Kind::Talk:
        m_talkGranted = VB_TRUE;
        break;
    case ServerCommand::Kind::CloseMic:
        if (m_borderStyle == 1) talkAction();
        break;
    case ServerCommand::Kind::Other:
        break;
    }
}

void VoiceControl::onServerClosed() {
    ++m_link;
    m_talkEnabled = false;
    // Capture would otherwise run on with no way to stop it: the talk action needs a connection.
    endTalkLocally();
    m_socket->close();
    m_taker.clear();
    m_textHold->stop();
    emit viewChanged();
}

void VoiceControl::setLinkState(LinkStatus::State state, const QString& reason) {
    m_status.state = state;
    m_status.reason = reason;
    m_status.serverMessage =
        state == LinkStatus::State::Disconnected ? std::exchange(m_messageBeforeClose, QString()) : QString();
    emit linkStatusChanged();
}

void VoiceControl::onLinkLost(const QString& description) {
    if (m_terminated) return;
    const bool wasUp = m_talkEnabled || m_socket->isConnected();
    onServerClosed();
    if (wasUp && m_status.state == LinkStatus::State::LoggedIn)
        setLinkState(LinkStatus::State::Disconnected, description);
}

void VoiceControl::terminate() {
    if (m_terminated) return;
    onServerClosed();
    m_engine->Recording = VB_FALSE;
    m_engine->Playing = VB_FALSE;
    m_closing = VB_TRUE;
    m_terminated = true;
    m_hotkey->stop();
    m_chatTime->stop();
    m_sound->stop();
    m_playStart->cancel();
}

void VoiceControl::deleteWhenIdle() {
    if (busy())
        m_deleteWhenIdle = true;
    else
        delete this;
}

} // namespace korvel::serverclient
