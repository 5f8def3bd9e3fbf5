// Option parsing for roomvoice: "--name value" or "--name=value".
#include "tools/roomvoice/RoomVoiceOptions.h"

namespace korvel::roomvoice {

RoomVoiceOptions parseRoomVoiceOptions(const QStringList& arguments) {
    RoomVoiceOptions o;
    for (qsizetype i = 1; i < arguments.size() && o.error.isEmpty(); ++i) {
        QString a = arguments.at(i);
        QString inlineValue;
        bool hasInline = false;
        if (a.startsWith(QLatin1String("--")) && a.contains(QLatin1Char('='))) {
            inlineValue = a.mid(a.indexOf(QLatin1Char('=')) + 1);
            a = a.left(a.indexOf(QLatin1Char('=')));
            hasInline = true;
        }
        auto value = [&](QString* out) {
            if (hasInline) {
                *out = inlineValue;
            } else if (i + 1 < arguments.size()) {
                *out = arguments.at(++i);
            } else {
                o.error = a + QStringLiteral(" needs a value");
                return false;
            }
            return true;
        };
        auto number = [&](double* out, double min, double max) {
            QString v;
            if (!value(&v)) return;
            bool ok = false;
            const double d = v.toDouble(&ok);
            if (!ok || d < min || d > max)
                o.error = QStringLiteral("%1 needs a number from %2 to %3").arg(a).arg(min).arg(max);
            else
                *out = d;
        };
        double d = 0;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
        } else if (a == QLatin1String("--host")) {
            value(&o.host);
        } else if (a == QLatin1String("--port")) {
            number(&d, 1, 65535);
            o.port = int(d);
        } else if (a == QLatin1String("--room")) {
            number(&d, 0, 32767);
            o.room = int(d);
        } else if (a == QLatin1String("--say")) {
            QString v;
            if (value(&v)) o.say.append(v);
        } else if (a == QLatin1String("--speak")) {
            value(&o.speakFile);
        } else if (a == QLatin1String("--mic")) {
            o.mic = true;
        } else if (a == QLatin1String("--input-device")) {
            value(&o.inputDevice);
        } else if (a == QLatin1String("--output-device")) {
            value(&o.outputDevice);
        } else if (a == QLatin1String("--list-devices")) {
            o.listDevices = true;
        } else if (a == QLatin1String("--record")) {
            value(&o.recordFile);
        } else if (a == QLatin1String("--buffer")) {
            number(&d, 0, 5000);
            o.bufferMs = int(d);
        } else if (a == QLatin1String("--seconds")) {
            number(&o.seconds, 0, 86400);
        } else if (a == QLatin1String("--exit-after-speak")) {
            o.exitAfterSpeak = true;
        } else if (a == QLatin1String("--linger")) {
            number(&o.lingerSeconds, 0, 3600);
        } else if (a == QLatin1String("--frames-out")) {
            value(&o.framesOut);
        } else if (a == QLatin1String("--raw-who")) {
            o.rawWho = true;
        } else if (a == QLatin1String("--frames-in")) {
            value(&o.framesIn);
        } else {
            o.error = QStringLiteral("unknown option ") + arguments.at(i);
        }
    }
    if (o.help || o.listDevices || !o.error.isEmpty()) return o;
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
