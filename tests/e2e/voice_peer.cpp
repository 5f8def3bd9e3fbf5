// A Korvel_Palcast control in a process of its own, driven over stdin: a second speaker whose talk request
// must not nest inside the first speaker's capture loop, as it would in one process.
#include "serverclient/VoiceControl.h"
#include "tests/e2e/WaveTap.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <unistd.h>

// Usage: e2e_voice_peer CONNECTTEXT. Lines on stdin: "talk" runs the talk action, "quit" ends.
// Prints LOGGED_IN, REQUESTING before each talk action, GRANTED when a grant arrives, FRAMES n as frames go.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (app.arguments().size() < 2) return 2;
    QTextStream out(stdout);
    auto say = [&](const QString& s) {
        out << s << '\n';
        out.flush();
    };
    korvel::serverclient::VoiceControl control;
    // The microphone hears silence: the peer only has to show whether it gets the floor.
    auto tap = std::make_unique<e2e::WaveTap>(korvel::wave::WavFileWave::Options{{}, {}, {}, true});
    e2e::WaveTap* frames = tap.get();
    if (!control.setWaveApi(std::move(tap))) return 3;
    if (control.setConnectServer(app.arguments().at(1)) !=
        korvel::serverclient::VoiceControl::ConnectResult::LoggedIn)
        return 4;
    say(QStringLiteral("LOGGED_IN"));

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
            control.terminate();
            app.quit();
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
                control.terminate();
                app.quit();
            }
        }
    });
    return app.exec();
}
