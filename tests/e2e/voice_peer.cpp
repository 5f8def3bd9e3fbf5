// A Korvel_Palcast control in a process of its own, driven over stdin: a second speaker whose talk request
// must not nest inside the first speaker's capture loop, as it would in one process.
#include "serverclient/VoiceControl.h"
#include "tests/e2e/WaveTap.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <unistd.h>

// Usage: e2e_voice_peer CONNECTTEXT [SPEECH.wav FRAMES_OUT]. Lines on stdin: "talk" runs the talk action,
// "quit" ends. Prints LOGGED_IN, REQUESTING before each talk action, GRANTED when a grant arrives, FRAMES n
// as frames go. With a speech file the microphone speaks it once; when it is spoken the talk ends and
// SPOKEN is printed; at the end the frames sent go to FRAMES_OUT one after another.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (app.arguments().size() < 2) return 2;
    QTextStream out(stdout);
    auto say = [&](const QString& s) {
        out << s << '\n';
        out.flush();
    };
    korvel::serverclient::VoiceControl control;
    // Without a speech file the microphone hears silence: the peer only has to show whether it gets the
    // floor.
    const QString speech = app.arguments().value(2), framesOut = app.arguments().value(3);
    auto tap = std::make_unique<e2e::WaveTap>(korvel::wave::WavFileWave::Options{speech, {}, {}, true});
    e2e::WaveTap* frames = tap.get();
    if (!control.setWaveApi(std::move(tap))) return 3;
    if (control.setConnectServer(app.arguments().at(1)) !=
        korvel::serverclient::VoiceControl::ConnectResult::LoggedIn)
        return 4;
    say(QStringLiteral("LOGGED_IN"));

    if (!speech.isEmpty())
        QObject::connect(&frames->inner(), &korvel::wave::WavFileWave::inputExhausted, &control, [&] {
            if (control.talkBorderStyle() != 1) return;
            control.talkAction();
            say(QStringLiteral("SPOKEN"));
        });
    const auto end = [&] {
        control.terminate();
        if (!framesOut.isEmpty()) {
            QFile f(framesOut);
            if (f.open(QIODevice::WriteOnly)) f.write(frames->sentBytes().join());
        }
        app.quit();
    };

    bool granted = false;
    qsizetype reported = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &control, [&] {
        if (control.talkGranted() && !granted) say(QStringLiteral("GRANTED"));
        granted = control.talkGranted();
        if (frames->sent().size() != reported) {
            reported = frames->sent().size();
            say(QStringLiteral("FRAMES %1").arg(reported));
        }
    });
    watch.start(2);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &control, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            end();
            return;
        }
        pending.append(buf, n);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1)) {
            const QByteArray line = pending.left(nl).trimmed();
            if (line == "talk") {
                // From the loop: the action waits for its grant, and the next line must still be read.
                QTimer::singleShot(0, &control, [&] {
                    say(QStringLiteral("REQUESTING"));
                    control.talkAction();
                });
            } else if (line == "quit") {
                end();
            }
        }
    });
    return app.exec();
}
