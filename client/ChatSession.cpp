// The control chat's behaviour over its pool, its engine and the directory database.
#include "client/ChatSession.h"

#include "audio/SendTarget.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/EventLoop.h"
#include "platform/net/Reactor.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPalcast, "korvel.palcast")

namespace korvel::palcast {

namespace {

bool stillConnecting(int state) {
    return state == net::StateOpen || state == net::StateConnectionPending ||
           state == net::StateResolvingHost || state == net::StateHostResolved ||
           state == net::StateConnecting;
}

} // namespace

// Marks a call that may run the event loop; the last one to return releases what waited for it.
class ChatSession::Call {
public:
    explicit Call(ChatSession& s) : m_s(s) { ++m_s.m_calls; }
    ~Call() {
        if (--m_s.m_calls > 0) return;
        m_s.releaseEngineWhenIdle();
        if (m_s.m_deleteWhenIdle) m_s.deleteLater();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    ChatSession& m_s;
};

ChatSession::ChatSession(ChatSettings settings, std::unique_ptr<wave::WaveApi> wave, ui::Dialogs& dialogs,
                         DirectoryRegistry& registry, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_wave(std::move(wave)), m_reporter(m_dialogs),
      m_registry(registry), m_reactor(std::make_unique<net::Reactor>()) {
    m_pool = new net::ConnectionPool(*m_reactor, this);
    m_dialogs.setTarget(&dialogs);
    connect(m_pool, &net::ConnectionPool::dataArrival, this,
            [this](int entry, qint64) { onDataArrival(entry); });
    connect(m_pool, &net::ConnectionPool::error, this,
            [this](int entry, int, const QString&) { onError(entry); });
    connect(m_pool, &net::ConnectionPool::closed, this, &ChatSession::onClose);

    m_timer1.setInterval(300);
    connect(&m_timer1, &QTimer::timeout, this, &ChatSession::timer1Tick);
    m_timer.setInterval(30000);
    connect(&m_timer, &QTimer::timeout, this, &ChatSession::timerTick);

    CLOSINGAPPLICATION = audio::VB_FALSE;
    m_engine = std::make_unique<audio::WaveStream>(*m_wave, m_reporter);
    m_engine->InitACMCodec(49, 0.2f);
    for (audio::StreamTaker& t : m_partial)
        t.setChunkFormat(m_engine->waveChunkSize, m_engine->waveCodec == 49);
    m_playStart.setDeviceCarriesOn(m_wave->outputCarriesOn());
    m_timer1.start();
}

ChatSession::~ChatSession() {
    if (!CLOSINGAPPLICATION) Terminate();
    m_engine.reset();
    // The connections use the reactor, which as a member would go before the pool as a child.
    delete m_pool;
}

void ChatSession::start() {
    Call call(*this);
    setTalk(0, false);
    ConnectToServer();
    m_directory = m_registry.acquire(directoryConnectionText(m_settings), &m_directoryError);
    if (!m_directory) {
        const QString why = QStringLiteral("cannot open the directory database: ") + m_directoryError;
        // The host connects after creation returns; tell it then.
        QTimer::singleShot(0, this, [this, why] { emit hostError(why); });
    }
}

// ---- host interface ----

bool ChatSession::setUpdateInterval(const QString& text) {
    QString why;
    const std::optional<Registration> r = parseRegistration(text, &why);
    if (!r) {
        emit hostError(why);
        return false;
    }
    if (!m_directory) {
        emit hostError(QStringLiteral("the directory database is not connected"));
        return false;
    }
    if (!m_directory->writeRegistration(*r, m_localIP, m_localPort, &why)) {
        emit hostError(QStringLiteral("registration not written: ") + why);
        return false;
    }
    emit updateIntervalChanged();
    return true;
}

// ---- pool ----

int ChatSession::LoadFreeSocket() {
    for (int n = 1; n <= kEntries; ++n) {
        if (!m_pool->exists(n)) {
            m_pool->load(n);
            return n;
        }
    }
    return -1;
}

void ChatSession::ConnectToServer() {
    if (CLOSINGAPPLICATION) return;
    Call call(*this);
    const int entry = LoadFreeSocket();
    if (entry < 0) return;
    const bool ok = ConnectSocket(entry, m_settings.serverHost, m_settings.relayPort);
    if (!ok) m_pool->unload(entry);
    setTalk(m_border, true);
    if (net::Connection* c = m_pool->at(entry)) {
        m_localIP = c->localIP();
        m_localPort = QString::number(c->localPort());
    }
}

bool ChatSession::ConnectSocket(int entry, const QString& host, int port) {
    net::Connection* c = m_pool->at(entry);
    if (!c) return false;
    Call call(*this);
    CloseIfListening(entry);
    m_partial[size_t(entry)].clear();
    c->setLocalPort(0);
    c->connectToHost(host, port);
    // A failed attempt is this routine's to handle; the error event must not open yet another entry.
    m_attempting[size_t(entry)] = true;
    waitUntil([c] { return !stillConnecting(c->state()); });
    m_attempting[size_t(entry)] = false;
    return c->state() == net::StateConnected;
}

void ChatSession::CloseIfListening(int entry) {
    net::Connection* c = m_pool->at(entry);
    if (c && c->state() == net::StateListening) c->close();
}

void ChatSession::CloseSocket(int entry) {
    net::Connection* c = m_pool->at(entry);
    if (c && c->state() != net::StateClosed) c->close();
}

// ---- events of the pool ----

void ChatSession::onDataArrival(int entry) {
    net::Connection* c = m_pool->at(entry);
    if (!c || entry < 1 || entry > kEntries) return;
    Call call(*this);
    const QByteArray bytes = c->getData();
    if (m_engine) {
        // The relay's texts (voice's broadcast and its minute's "#CLOSEMIC#") are not audio: never played.
        for (const audio::StreamTaker::Unit& u : m_partial[size_t(entry)].take(bytes)) {
            if (u.kind != audio::StreamTaker::Unit::Kind::Chunk) continue;
            m_engine->SaveStreamBuffer(qint16(entry), u.bytes);
            m_engine->AddStreamToQueue(qint16(entry));
        }
        if (devicesIdle()) m_playStart.arrived(audio::chunksWaiting(*m_engine, entry));
    }
    endTalk();
    releaseEngineWhenIdle();
}

void ChatSession::onError(int entry) {
    if (entry < 1 || entry > kEntries || m_attempting[size_t(entry)]) return;
    qCInfo(lcPalcast) << "relay connection" << entry << "failed; opening another";
    CloseSocket(entry);
    ConnectToServer();
}

void ChatSession::onClose(int entry) {
    // Frames would go to nobody, and the disabled picture could not be clicked to stop them.
    endTalk();
    setTalk(0, false);
    CloseSocket(entry);
    m_directory.reset();
}

// ---- talk ----

bool ChatSession::hasStoredChunk(int stream) const {
    return m_engine && m_engine->streamSlot(stream, m_engine->streamReadIdx(stream)).size() >= 3;
}

bool ChatSession::devicesIdle() const {
    return m_engine && m_engine->RecDeviceFree && m_engine->PlayDeviceFree && !m_engine->Recording &&
           !m_engine->Playing;
}

void ChatSession::talkAction() {
    if (!m_engine) return;
    Call call(*this);
    if (m_border == 0) {
        m_timer.start();
        setTalk(1, m_talkEnabled);
        if (devicesIdle()) {
            m_engine->Recording = audio::VB_TRUE;
            audio::PoolTarget target(*m_pool);
            m_engine->RecordWave(m_hWnd, target);
            if (m_engine->RecDeviceFree && m_engine->PlayDeviceFree && !m_engine->Playing)
                PlayQueuedStreams();
        }
    } else {
        m_timer.stop();
        setTalk(0, m_talkEnabled);
        m_engine->Recording = audio::VB_FALSE;
    }
    releaseEngineWhenIdle();
}

void ChatSession::endTalk() {
    setTalk(0, m_talkEnabled);
    m_timer.stop();
    if (m_engine) m_engine->Recording = audio::VB_FALSE;
}

void ChatSession::timer1Tick() {
    // Run outside the tick: a timer does not fire again while its own handler waits in a capture, and
    // the next F9 has to reach the capture to stop it.
    if (m_keys && m_keys->isKeyDown(VK_F9))
        QMetaObject::invokeMethod(this, &ChatSession::talkAction, Qt::QueuedConnection);
}

void ChatSession::timerTick() {
    Call call(*this);
    talkAction();
    m_timer.stop();
}

void ChatSession::PlayQueuedStreams() {
    if (!devicesIdle()) return;
    Call call(*this);
    m_engine->Playing = audio::VB_TRUE;
    while (const qint32 stream = m_engine->StreamInQueue()) {
        const qint16 played = m_engine->PlayWave(m_hWnd, qint16(stream));
        m_engine->RemoveStreamFromQueue(qint16(stream));
        // A chunk that came while the last buffer played would otherwise wait for the next arrival.
        if (played && hasStoredChunk(stream)) m_engine->AddStreamToQueue(qint16(stream));
    }
    m_engine->Playing = audio::VB_FALSE;
}

void ChatSession::setTalk(int border, bool enabled) {
    if (border == m_border && enabled == m_talkEnabled) return;
    m_border = border;
    m_talkEnabled = enabled;
    emit talkChanged();
}

// ---- termination ----

void ChatSession::Terminate() {
    if (CLOSINGAPPLICATION) return;
    CLOSINGAPPLICATION = audio::VB_TRUE;
    m_timer1.stop();
    m_timer.stop();
    m_playStart.cancel();
    for (int n = 0; n <= m_pool->upperBound(); ++n)
        CloseSocket(n);
    if (m_engine) {
        // A capture or playback still on the stack ends at its next check.
        m_engine->Recording = audio::VB_FALSE;
        m_engine->Playing = audio::VB_FALSE;
    }
    m_releaseEngine = true;
    releaseEngineWhenIdle();
    m_directory.reset();
}

void ChatSession::releaseEngineWhenIdle() {
    if (m_releaseEngine && m_calls == 0) m_engine.reset();
}

void ChatSession::deleteWhenIdle() {
    if (m_calls > 0)
        m_deleteWhenIdle = true;
    else
        delete this;
}

} // namespace korvel::palcast
