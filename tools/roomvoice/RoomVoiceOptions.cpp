// Option parsing for roomvoice: "--name value" or "--name=value".
#include "tools/roomvoice/RoomVoiceOptions.h"

#include "platform/process/OptionWalk.h"

namespace korvel::roomvoice {

// Takes the options in one pass and in any order, and checks how they combine only after the walk.
// Of a repeated option the last value counts, except --say, which collects. Problems are returned
// in the error field; an empty one means the options can be used.
RoomVoiceOptions parseRoomVoiceOptions(const QStringList& arguments) {
    RoomVoiceOptions o;
    OptionWalk w(arguments);
    while (w.next()) {
        // Fresh for each option, so a number read for one cannot carry over into another.
        double d = 0;
        if (w.is(QLatin1String("--help")) || w.is(QLatin1String("-h"))) {
            o.help = true;
        } else if (w.is(QLatin1String("--host"))) {
            w.value(&o.host);
        } else if (w.is(QLatin1String("--port"))) {
            // The range starts at 1, which leaves 0 free to mean that no port was given.
            w.number(&d, 1, 65535);
            o.port = int(d);
        } else if (w.is(QLatin1String("--room"))) {
            // Room 0 is a valid room, so a missing one is told by the default of -1.
            w.number(&d, 0, 32767);
            o.room = int(d);
        } else if (w.is(QLatin1String("--say"))) {
            QString v;
            // Added only when a value was there; otherwise an empty chat text would be sent on
            // joining.
            if (w.value(&v)) o.say.append(v);
        } else if (w.is(QLatin1String("--speak"))) {
            w.value(&o.speakFile);
        } else if (w.is(QLatin1String("--mic"))) {
            o.mic = true;
        } else if (w.is(QLatin1String("--input-device"))) {
            w.value(&o.inputDevice);
        } else if (w.is(QLatin1String("--output-device"))) {
            w.value(&o.outputDevice);
        } else if (w.is(QLatin1String("--list-devices"))) {
            o.listDevices = true;
        } else if (w.is(QLatin1String("--record"))) {
            w.value(&o.recordFile);
        } else if (w.is(QLatin1String("--buffer"))) {
            // With 0 nothing is held back: VoicePlayer then writes a frame at once even after
            // playback ran dry.
            w.number(&d, 0, 5000);
            o.bufferMs = int(d);
        } else if (w.is(QLatin1String("--seconds"))) {
            // Stored as a double, so 0.5 is half a second. The upper limit keeps the later
            // conversion to int milliseconds in range, and 0 sets no time limit.
            w.number(&o.seconds, 0, 86400);
        } else if (w.is(QLatin1String("--exit-after-speak"))) {
            o.exitAfterSpeak = true;
        } else if (w.is(QLatin1String("--linger"))) {
            // Only read when --exit-after-speak is set; given alone it is accepted and changes
            // nothing.
            w.number(&o.lingerSeconds, 0, 3600);
        } else if (w.is(QLatin1String("--frames-out"))) {
            w.value(&o.framesOut);
        } else if (w.is(QLatin1String("--raw-who"))) {
            o.rawWho = true;
        } else if (w.is(QLatin1String("--frames-in"))) {
            w.value(&o.framesIn);
        } else {
            w.unknown();
        }
    }
    o.error = w.error();
    // Help and the device list need no room, so they return before the required options are
    // checked. An error from the walk returns here too, so that the checks below do not replace it
    // with a less exact one.
    if (o.help || o.listDevices || !o.error.isEmpty()) return o;
    // From here the first rule broken gives the message. The tests rely on the defaults for
    // options not given: an empty host, port 0 and room -1.
    if (o.host.isEmpty() || o.port == 0 || o.room < 0)
        o.error = QStringLiteral("--host, --port and --room are required");
    else if (o.mic && !o.speakFile.isEmpty())
        o.error = QStringLiteral("--mic and --speak cannot be used together");
    else if (o.exitAfterSpeak && o.speakFile.isEmpty())
        o.error = QStringLiteral("--exit-after-speak needs --speak");
    else if (!o.inputDevice.isEmpty() && !o.mic)
        o.error = QStringLiteral("--input-device needs --mic");
    else if (!o.outputDevice.isEmpty() && !o.recordFile.isEmpty())
        o.error = QStringLiteral("--output-device and --record cannot be used together");
    return o;
}

// The text is fixed and not built from the parser. A new option, or a changed default such as the
// 150 ms of --buffer, has to be changed here as well.
QString roomVoiceUsage() {
    return QStringLiteral(
        "Usage: roomvoice --host H --port P --room N [options]\n"
        "Joins room N of the roomhost voice service at H:P, prints the room state, chat texts and\n"
        "what it hears. Lines typed on stdin are sent as chat texts; /who shows who holds the microphone\n"
        "and who is in the room (you among them), /micc gives the microphone back, /quit ends.\n"
        "  --say TEXT            send a chat text once joined (may be repeated)\n"
        "  --speak FILE          speak a WAV file (PCM, any rate), one 325-byte frame per 200 ms,\n"
        "                        then give the microphone back\n"
        "  --mic                 speak the microphone until the end of the run\n"
        "  --input-device NAME   with --mic: the microphone by name (default: the system's)\n"
        "  --output-device NAME  the speaker by name (default: the system's)\n"
        "  --list-devices        list the microphones and speakers by name and end\n"
        "  --record FILE         write what is heard to FILE (8 kHz 16-bit WAV) instead of playing it\n"
        "  --buffer MS           after playback ran dry, hold the next frame this long (default 150)\n"
        "  --seconds S           end after S seconds\n"
        "  --exit-after-speak    end once the file is spoken and the microphone given back\n"
        "  --linger S            with --exit-after-speak: keep listening S seconds more\n"
        "  --frames-out FILE     log every frame sent (capture and send times)\n"
        "  --frames-in FILE      log every frame heard (arrival and playback start times)\n"
        "  --raw-who             print the room state as the server sends it (#lineHOLDER|MEMBERS)\n"
        "  --help                show this text\n"
        "SIGINT and SIGTERM end the run cleanly (what is heard is written out first).\n");
}

} // namespace korvel::roomvoice
