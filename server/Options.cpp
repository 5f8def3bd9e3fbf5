// The command line of voice.
#include "server/Options.h"

#include "platform/process/ListenRetry.h"

namespace korvel::voice {

// Turns the argument list into an Options value, scanning left to right and stopping at the first
// error, which is left in the error field for the caller to check. Settings read before the error
// stay set, and a repeated option takes its last value.
Options parseOptions(const QStringList& arguments) {
    Options o;
    // Element 0 is the program name.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        // Accepts both --port=702 and --port 702; the second form moves i past the value. False
        // means either no match or a missing value, and o.error tells the two apart.
        auto value = [&](const QString& name, QString* out) {
            if (a.startsWith(name + u'=')) {
                *out = a.mid(name.size() + 1);
                return true;
            }
            if (a == name) {
                if (i + 1 >= arguments.size()) {
                    o.error = name + QStringLiteral(" needs a value");
                    return false;
                }
                *out = arguments.at(++i);
                return true;
            }
            return false;
        };
        QString v;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
        } else if (a == QLatin1String("--headless")) {
            o.headless = true;
        } else if (a == QLatin1String(korvel::ListenRetry::kExitOption)) {
            o.exitOnListenFailure = true;
        } else if (value(QStringLiteral("--dir"), &v)) {
            o.programFolder = v;
        } else if (value(QStringLiteral("--port"), &v)) {
            bool ok = false;
            // Text such as 70x leaves ok false; 0 and 65535 both pass.
            const int port = v.toInt(&ok);
            if (!ok || port < 0 || port > 65535)
                o.error = QStringLiteral("--port needs a number from 0 to 65535");
            else
                o.port = port;
        } else if (o.error.isEmpty()) {
            // Reached when no option matched; a missing value has already set its own, more exact
            // message.
            o.error = QStringLiteral("unknown option ") + a;
        }
        if (!o.error.isEmpty()) break;
    }
    return o;
}

QString helpText() {
    return QStringLiteral(
        "Usage: voice [--dir DIR] [--headless] [--port N] [--exit-on-listen-failure]\n"
        "  --dir DIR    program folder holding config.ini (default: the folder of voice)\n"
        "  --headless   run without windows; log entries go to stdout, boxes to stderr; a port that\n"
        "               cannot be listened on is tried again after 2, 4, 8 and then every 10 s\n"
        "  --port N     management port (default 701)\n"
        "  --exit-on-listen-failure\n"
        "               end with status 75 when the port cannot be listened on (for service managers)\n"
        "  --help       show this text\n");
}

} // namespace korvel::voice
