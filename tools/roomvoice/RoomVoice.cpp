// Wiring of roomvoice: what starts when the room is joined, and an orderly end of every run.
#include "tools/roomvoice/RoomVoice.h"

#include "platform/net/EventLoop.h"
#include "platform/net/Reactor.h"
#include "platform/wave/WavFile.h"
#include "platform/wave/WavFileWave.h"
#include "platform/wave/WaveBackend.h"
#include "platform/wave/WaveDevices.h"
#include "tools/roomvoice/RoomClient.h"
#include "tools/roomvoice/RoomStateText.h"
#include "tools/roomvoice/VoiceCapture.h"
#include "tools/roomvoice/VoicePlayer.h"

#include <QSocketNotifier>
#include <QTextStream>

#include <unistd.h>

namespace korvel::roomvoice {

namespace {
// Samples in one spoken frame: 200 ms at 8 kHz. It must match the slice VoiceCapture records, or
// the frame count worked out from a WAV file would be wrong.
constexpr int kSliceSamples = 1600;
}

RoomVoice::RoomVoice(RoomVoiceOptions options, QObject* parent)
    : QObject(parent), m_opt(std::move(options)), m_reactor(std::make_unique<net::Reactor>()) {
    m_runTimer.setSingleShot(true);
    // Running out of time is a normal end, with status 0 as for /quit. The timer is only started
    // in start(), when a duration was given.
    connect(&m_runTimer, &QTimer::timeout, this, [this] { finish(0); });
}

RoomVoice::~RoomVoice() {
    // The capture and the player use the backends; they go first.
    delete m_capture;
    // Neither object has a QObject parent, so they are deleted by hand. Both may still be null:
    // the capture when there is no input, and either one when start() gave up early.
    delete m_player;
}

void RoomVoice::out(const QString& line) {
    QTextStream s(stdout);
    s << line << '\n';
    s.flush();
}

// Joining is the last step, so each false return leaves before the room is joined. The logs, the
// input and the output are settled first, and by then the signals are connected.
bool RoomVoice::start(QString* error) {
    if (!m_opt.framesOut.isEmpty() && !m_sentLog.open(m_opt.framesOut, error)) return false;
    if (!m_opt.framesIn.isEmpty() && !m_heardLog.open(m_opt.framesIn, error)) return false;

    if (!m_opt.speakFile.isEmpty()) {
        wave::WavFileWave::Options in;
        QString why;
        if (!wave::readWavAsPcm8k(m_opt.speakFile, &in.inputSamples, &why)) {
            *error = QStringLiteral("%1: %2").arg(m_opt.speakFile, why);
            return false;
        }
        // An empty file would give 0 frames, and onJoined() takes a count that is not above 0 for
        // the live microphone.
        if (in.inputSamples.isEmpty()) {
            *error = QStringLiteral("%1: no samples").arg(m_opt.speakFile);
            return false;
        }
        // Rounded up so that a last partial slice is spoken too: 16000 samples give 10 frames,
        // 16001 give (16001 + 1599) / 1600 = 11. The count is taken before the samples are moved
        // into the backend.
        m_speakFrames = int((in.inputSamples.size() + kSliceSamples - 1) / kSliceSamples);
        in.realTime = true; // one slice every 200 ms, as a sound card delivers it
        m_inputApi = std::make_unique<wave::WavFileWave>(std::move(in));
    } else if (m_opt.mic) {
        if (const QString bad = wave::checkWaveDevice(wave::DeviceKind::Input, m_opt.inputDevice);
            !bad.isEmpty()) {
            *error = bad;
            return false;
        }
        wave::WaveSettings in;
        in.inputDevice = m_opt.inputDevice;
        m_inputApi = wave::createWaveBackend(in);
    }
    // The player makes the same wave calls to either backend, so recording differs from playing
    // only in what stands behind m_outputApi.
    if (!m_opt.recordFile.isEmpty()) {
        wave::WavFileWave::Options o;
        o.outputFile = m_opt.recordFile;
        o.realTime = true;
        m_outputApi = std::make_unique<wave::WavFileWave>(std::move(o));
    } else {
        if (const QString bad = wave::checkWaveDevice(wave::DeviceKind::Output, m_opt.outputDevice);
            !bad.isEmpty()) {
            *error = bad;
            return false;
        }
        wave::WaveSettings out;
        out.outputDevice = m_opt.outputDevice;
        m_outputApi = wave::createWaveBackend(out);
    }
    m_player = new VoicePlayer(*m_outputApi, m_opt.bufferMs);
    QString why;
    if (!m_player->open(&why)) {
        // When recording, the file is the purpose of the run, so failing to open it is an error.
        // Without a speaker the run goes on: frames are still counted and logged, and the
        // microphone still works.
        if (!m_opt.recordFile.isEmpty()) {
            *error = QStringLiteral("%1: %2").arg(m_opt.recordFile, why);
            return false;
        }
        QTextStream(stderr) << "roomvoice: no speaker (" << why << "); what is heard is not played\n";
    }
    // An open player reports each frame through started, so the heard log is written from here,
    // where the playback start is known, and not on arrival.
    connect(m_player, &VoicePlayer::started, this, [this](const QByteArray& f, qint64 arrival, qint64 start) {
        m_heardLog.write({arrival, start, f});
    });
    connect(m_player, &VoicePlayer::failed, this,
            [](const QString& what) { QTextStream(stderr) << "roomvoice: playback: " << what << '\n'; });
    // Without an input the run only listens and m_capture stays null, which is why later code
    // tests it. The capture is only built here; onJoined() starts it.
    if (m_inputApi) {
        m_capture = new VoiceCapture(*m_inputApi);
        connect(m_capture, &VoiceCapture::frameCaptured, this, &RoomVoice::onFrameCaptured);
        connect(m_capture, &VoiceCapture::finished, this, &RoomVoice::onSpoken);
        // VoiceCapture has already stopped when it emits this, so finish() finds nothing running
        // and would not give the microphone back. That is why it is released here first. m_client
        // is set by then, since capture starts only after the join.
        connect(m_capture, &VoiceCapture::failed, this, [this](const QString& what) {
            QTextStream(stderr) << "roomvoice: capture: " << what << '\n';
            if (m_client->isJoined()) m_client->releaseMicrophone();
            finish(1);
        });
    }

    m_client = new RoomClient(*m_reactor, this);
    connect(m_client, &RoomClient::joined, this, &RoomVoice::onJoined);
    connect(m_client, &RoomClient::roomState, this,
            [this](const QString& line, int mic, const QList<int>& members) {
                out(m_opt.rawWho ? line : describeRoomState(m_opt.room, mic, members, m_client->index()));
            });
    connect(m_client, &RoomClient::chatReceived, this,
            [this](const QString& t) { out(QStringLiteral("chat: ") + t); });
    connect(m_client, &RoomClient::frameReceived, this, [this](const QByteArray& f, qint64 at) {
        ++m_heard;
        // With no open player nothing will emit started, so the frame is logged at once with a
        // playback start of 0.
        if (m_player->isOpen())
            m_player->enqueue(f, at);
        else
            m_heardLog.write({at, 0, f});
    });
    connect(m_client, &RoomClient::frameSent, this, &RoomVoice::onFrameSent);
    connect(m_client, &RoomClient::failed, this, [this](const QString& why) {
        QTextStream(stderr) << "roomvoice: " << why << '\n';
        finish(1);
    });

    m_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_stdin, &QSocketNotifier::activated, this, &RoomVoice::onStdin);
    if (m_opt.seconds > 0) {
        // The time counts from here and not from the join, so slow connecting uses some of it. 1.5
        // s becomes 1500 ms; the parser's limit of 86400 s gives 86400000 ms, which fits an int.
        m_runTimer.setInterval(int(m_opt.seconds * 1000));
        m_runTimer.start();
    }
    m_client->joinRoom(m_opt.host, m_opt.port, m_opt.room);
    return true;
}

void RoomVoice::onJoined(int index) {
    out(QStringLiteral("joined room %1 as %2").arg(m_opt.room).arg(index));
    m_client->askRoomState();
    for (const QString& t : m_opt.say)
        m_client->sendChat(t);
    if (m_capture) {
        QString why;
        // With a file m_speakFrames is its frame count and capture ends by itself. With the
        // microphone it is still -1, which means capture until stop().
        if (!m_capture->start(m_speakFrames, &why)) {
            QTextStream(stderr) << "roomvoice: microphone: " << why << '\n';
            finish(1);
            return;
        }
        if (m_speakFrames > 0) {
            out(QStringLiteral("speaking %1 (%2 frames)").arg(m_opt.speakFile).arg(m_speakFrames));
            return;
        }
        const QString device = m_inputApi->inputDeviceName();
        out(QStringLiteral("speaking the microphone %1").arg(device));
        // A source that sends nothing (a pipe nobody writes, a device the server holds back) would
        // otherwise look like a silent run; the user is told which device it was and what else there is.
        QTimer::singleShot(3000, this, [this, device] {
            // Checked again after the wait, because the run may be ending, capture may have
            // stopped, or a first frame may have come in the meantime.
            if (m_finishing || !m_capture || !m_capture->isRunning() || m_capture->framesCaptured() > 0)
                return;
            QTextStream(stderr) << "roomvoice: the microphone " << device
                                << " has delivered no sound in 3 s; choose one with --input-device (devices: "
                                << wave::waveDeviceNames(wave::DeviceKind::Input).join(QStringLiteral(", "))
                                << ")\n";
        });
    }
}

void RoomVoice::onFrameCaptured(const QByteArray& frame, qint64 captureUs) {
    // Stored before the frame is handed over, so onFrameSent() finds the time even if the client
    // reports the frame as sent within the call.
    m_captureTimes.push_back(captureUs);
    m_client->sendFrame(frame);
}

// Pairs each sent frame with the oldest waiting capture time. This holds only while frames are
// sent in the order they were captured and none is dropped between. With no time waiting, the send
// time stands for both.
void RoomVoice::onFrameSent(const QByteArray& frame, qint64 sentUs) {
    ++m_sent;
    qint64 captured = sentUs;
    if (!m_captureTimes.empty()) {
        captured = m_captureTimes.front();
        m_captureTimes.pop_front();
    }
    m_sentLog.write({captured, sentUs, frame});
}

// Runs after the last frame has been passed to sendFrame(), since VoiceCapture emits finished
// after frameCaptured. The release is therefore asked for behind the speech.
void RoomVoice::onSpoken() {
    m_client->releaseMicrophone();
    out(QStringLiteral("spoke %1 frames; microphone given back").arg(m_capture->framesCaptured()));
    if (m_opt.exitAfterSpeak) {
        if (m_opt.lingerSeconds > 0)
            QTimer::singleShot(int(m_opt.lingerSeconds * 1000), this, [this] { finish(0); });
        else
            finish(0);
    }
}

void RoomVoice::onStdin() {
    char buf[4096];
    // One read for each activation: a second could block the event loop. If more is waiting, the
    // notifier fires again.
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        // End of input: at a terminal that is Ctrl-D, the user's way out; a script's empty stdin is not.
        const bool terminal = ::isatty(STDIN_FILENO);
        // At end of input the descriptor stays readable, so an enabled notifier would fire over
        // and over.
        m_stdin->setEnabled(false);
        if (terminal) finish(0);
        return;
    }
    // A read may end in the middle of a line, so the rest is kept: "hel" followed by "lo\n/wh"
    // yields "hello" and leaves "/wh" for the next read.
    m_stdinBuf.append(buf, n);
    qsizetype nl;
    while ((nl = m_stdinBuf.indexOf('\n')) >= 0) {
        QByteArray line = m_stdinBuf.left(nl);
        m_stdinBuf.remove(0, nl + 1);
        if (line.endsWith('\r')) line.chop(1);
        handleInput(QString::fromLocal8Bit(line));
    }
}

void RoomVoice::handleInput(const QString& line) {
    if (line.isEmpty()) return;
    // Tested before the join check, so the user can leave while the connection is still being
    // made. The other inputs need the room.
    if (line == QLatin1String("/quit")) {
        finish(0);
    } else if (!m_client->isJoined()) {
        QTextStream(stderr) << "roomvoice: not in the room yet; text not sent\n";
    } else if (line == QLatin1String("/who")) {
        m_client->askRoomState();
    } else if (line == QLatin1String("/micc")) {
        m_client->releaseMicrophone();
    } else {
        m_client->sendChat(line);
    }
}

void RoomVoice::stop() {
    finish(0);
}

void RoomVoice::finish(int status) {
    // The timer, stdin, a signal, the client and the capture can all end the run, even while an
    // end is in progress. The first status wins: a failure with 1 followed by the timer's 0 still
    // reports 1.
    if (m_finishing) return;
    m_finishing = true;
    m_runTimer.stop();
    // Capture stops before the wait for the send queue, so no new frames are added to it. A
    // capture that finished by itself is skipped here, as its microphone was given back already.
    if (m_capture && m_capture->isRunning()) {
        m_capture->stop();
        if (m_client->isJoined()) m_client->releaseMicrophone();
    }
    // What is queued still goes out, and what was heard is played to its end, within bounds.
    waitUntil([this] { return m_client->sendIdle(); }, 2000);
    // Frames still held for the buffer time are written now; close() would throw them away. It
    // also resets the device, so it comes after the wait for playback.
    m_player->flush();
    waitUntil([this] { return m_player->idle(); }, 60000);
    m_player->close();
    m_client->close();
    out(QStringLiteral("heard %1 frames, played %2, playback breaks %3; sent %4 frames")
            .arg(m_heard)
            .arg(m_player->framesPlayed())
            .arg(m_player->breaks())
            .arg(m_sent));
    // Emitted last, after the summary, when playback and connection are closed.
    emit finished(status);
}

} // namespace korvel::roomvoice
