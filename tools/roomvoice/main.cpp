// roomvoice: a voice client for roomhost rooms.
#include "platform/wave/EndProcess.h"
#include "platform/wave/WaveDevices.h"
#include "tools/roomvoice/RoomVoice.h"
#include "tools/roomvoice/SignalQuit.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// Help is answered before device listing, and listing before option errors, so either works even
// when the rest of the command line is wrong. The result is 0 after help or a listing, 2 for bad
// options, 1 when the start fails, and otherwise the status carried by finished.
int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using namespace korvel::roomvoice;
    const RoomVoiceOptions options = parseRoomVoiceOptions(app.arguments());
    if (options.help) {
        QTextStream(stdout) << roomVoiceUsage();
        return 0;
    }
    if (options.listDevices) {
        using korvel::wave::DeviceKind;
        QTextStream o(stdout);
        o << "microphones (the system default first):\n";
        for (const QString& n : korvel::wave::waveDeviceNames(DeviceKind::Input))
            o << "  " << n << '\n';
        o << "speakers (the system default first):\n";
        for (const QString& n : korvel::wave::waveDeviceNames(DeviceKind::Output))
            o << "  " << n << '\n';
        return 0;
    }
    if (!options.error.isEmpty()) {
        QTextStream(stderr) << "roomvoice: " << options.error << '\n' << roomVoiceUsage();
        return 2;
    }
    RoomVoice voice(options);
    SignalQuit quit;
    int status = 0;
    QObject::connect(&voice, &RoomVoice::finished, &app, [&](int s) {
        status = s;
        app.exit(s);
    });
    QString error;
    if (!voice.start(&error)) {
        QTextStream(stderr) << "roomvoice: " << error << '\n';
        return 1;
    }
    // Queued, so stop runs from a later turn of the event loop, not inside the emit; a request
    // made before exec begins waits for the loop.
    QObject::connect(&quit, &SignalQuit::requested, &voice, &RoomVoice::stop, Qt::QueuedConnection);
    app.exec();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // run has returned by then, so its locals, the voice client and the application object, are
    // already destroyed when endProcess is called.
    korvel::wave::endProcess(run(argc, argv));
}
