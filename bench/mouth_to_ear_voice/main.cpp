// Mouth-to-ear delay through voice: two Korvel_Palcast controls in one room on the real-time WAV backend,
// from the moment the speaker's engine finds a 1600-byte capture buffer complete to the moment the
// listener's output device starts playing that frame.
#include "platform/dialogs/Dialogs.h"
#include "platform/net/EventLoop.h"
#include "serverclient/VoiceControl.h"
#include "tests/e2e/VoiceServer.h"
#include "tests/e2e/WaveTap.h"

#include <QCoreApplication>
#include <QHash>
#include <QRandomGenerator>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

using korvel::audio::VB_FALSE;
using korvel::serverclient::VoiceControl;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int frames = app.arguments().size() > 1 ? std::max(1, app.arguments().at(1).toInt()) : 60;
    QTextStream out(stdout);
    e2e::VoiceServer voice;
    QString why;
    if (!voice.start(&why)) {
        std::fprintf(stderr, "mouth_to_ear_voice: %s\n", qPrintable(why));
        return 1;
    }

    // Noise, so that every frame differs and each played chunk names its frame.
    QByteArray noise(qsizetype(frames) * 1600, Qt::Uninitialized);
    for (char& c : noise)
        c = char(QRandomGenerator::global()->bounded(256));
    korvel::ui::TestDialogs boxes;
    VoiceControl speaker, listener;
    auto mic = std::make_unique<e2e::WaveTap>(korvel::wave::WavFileWave::Options{{}, noise, {}, true});
    auto ear = std::make_unique<e2e::WaveTap>(korvel::wave::WavFileWave::Options{{}, {}, {}, true});
    e2e::WaveTap& sent = *mic;
    e2e::WaveTap& heard = *ear;
    speaker.setWaveApi(std::move(mic));
    listener.setWaveApi(std::move(ear));
    speaker.setDialogs(&boxes);
    listener.setDialogs(&boxes);
    using CR = VoiceControl::ConnectResult;
    if (listener.setConnectServer(voice.connectText(QStringLiteral("ear"))) != CR::LoggedIn ||
        speaker.setConnectServer(voice.connectText(QStringLiteral("mouth"))) != CR::LoggedIn) {
        std::fprintf(stderr, "mouth_to_ear_voice: login failed\n");
        return 1;
    }
    korvel::waitUntil([] { return false; }, 300);

    QObject::connect(&sent.inner(), &korvel::wave::WavFileWave::inputExhausted, &speaker, [&] {
        if (speaker.talkBorderStyle() == 1) speaker.talkAction();
    });
    speaker.talkAction();
    korvel::waitUntil(
        [&] {
            return heard.playedBytes().size() >= sent.sent().size() &&
                   listener.wStream().Playing == VB_FALSE && listener.wStream().PlayDeviceFree != VB_FALSE;
        },
        20000);

    QHash<QByteArray, qint64> capturedAt;
    QVector<double> noticed; // from the device's done to the engine's conversion
    for (const e2e::TappedFrame& f : sent.sent()) {
        capturedAt.insert(f.bytes, f.completeUs ? f.completeUs : f.atUs);
        if (f.completeUs) noticed.append((f.atUs - f.completeUs) / 1000.0);
    }
    std::sort(noticed.begin(), noticed.end());
    QVector<double> delays;
    int stalls = 0;
    for (const e2e::PlaybackRun& run : heard.runs()) {
        stalls += run.stalls;
        for (const e2e::PlayedChunk& c : run.chunks)
            if (capturedAt.contains(c.bytes)) delays.append((c.startUs - capturedAt.take(c.bytes)) / 1000.0);
    }
    std::sort(delays.begin(), delays.end());
    if (delays.isEmpty()) {
        std::fprintf(stderr, "mouth_to_ear_voice: nothing was heard\n");
        return 1;
    }
    auto at = [&](double q) {
        return delays[std::min<qsizetype>(delays.size() - 1, qsizetype(delays.size() * q))];
    };
    out << "| frames sent | frames heard | p50 ms | p99 ms | max ms | output runs | late writes in a run |\n"
        << "|---|---|---|---|---|---|---|\n"
        << QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 |\n")
               .arg(sent.sent().size())
               .arg(delays.size())
               .arg(at(0.5), 0, 'f', 2)
               .arg(at(0.99), 0, 'f', 2)
               .arg(delays.last(), 0, 'f', 2)
               .arg(heard.runs().size())
               .arg(stalls);
    // A buffer the watch saw done before the engine converted it waited at least one loop turn; the others
    // were converted in the turn that completed them.
    out << QStringLiteral("\ncapture buffers converted a loop turn or more after they were done: %1 of %2")
               .arg(noticed.size())
               .arg(sent.sent().size());
    if (!noticed.isEmpty())
        out << QStringLiteral(", by p50 %1 ms, max %2 ms")
                   .arg(noticed[noticed.size() / 2], 0, 'f', 2)
                   .arg(noticed.last(), 0, 'f', 2);
    out << "\n";
    out.flush();
    for (const auto& shown : boxes.shown)
        std::fprintf(stderr, "box: %s\n", qPrintable(shown.text));
    return 0;
}
