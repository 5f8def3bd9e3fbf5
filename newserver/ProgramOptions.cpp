// Parses roomhost's options; with none the program behaves as it always did.
#include "newserver/ProgramOptions.h"

#include "platform/process/ListenRetry.h"

#include <QDir>
#include <QFileInfo>

namespace korvel::roomhost {

// Turns the argument list into a ProgramOptions in one pass, starting at index 1 because element 0
// is the program's own name. The first argument it cannot use fills error and ends the pass:
// fields set before it keep their values and later arguments are not looked at, so error has to be
// tested before the rest is used. When a folder is given twice, the last one counts.
ProgramOptions parseProgramOptions(const QStringList& arguments) {
    ProgramOptions o;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        if (a == QLatin1String("--headless")) {
            o.headless = true;
        } else if (a == QLatin1String(ListenRetry::kExitOption)) {
            o.exitOnListenFailure = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
        } else if (a == QLatin1String("--dir")) {
            if (i + 1 >= arguments.size()) {
                o.error = QStringLiteral("--dir needs a folder");
                return o;
            }
            // The ++i consumes the next argument whatever it looks like: in "--dir --headless" the
            // folder is "--headless" and headless stays false.
            o.programFolder = arguments.at(++i);
        } else if (a.startsWith(QLatin1String("--dir="))) {
            // Six is the length of "--dir=", so "--dir=/srv/a" gives "/srv/a".
            o.programFolder = a.mid(6);
            if (o.programFolder.isEmpty()) {
                o.error = QStringLiteral("--dir needs a folder");
                return o;
            }
        } else if (a.startsWith(QLatin1Char('-'))) {
            // Qt's own options (-platform and the like) are taken out by QApplication before this.
            o.error = QStringLiteral("unknown option %1").arg(a);
            return o;
        } else {
            o.error = QStringLiteral("unexpected argument %1").arg(a);
            return o;
        }
    }
    return o;
}

QString programUsage() {
    return QStringLiteral(
        "Usage: roomhost [--dir DIR] [--headless] [--exit-on-listen-failure] [--help]\n"
        "  --dir DIR    program folder holding config.ini, DataBase/ and Web/\n"
        "               (default: the folder of the executable)\n"
        "  --headless   no windows: log lines go to stdout, message boxes to stderr\n"
        "  --exit-on-listen-failure\n"
        "               headless: when the web or voice port cannot be listened on, end with\n"
        "               status 75 (default: try again after 2, 4, 8 s, then every 10 s)\n"
        "  --help       show this text\n"
        "SIGTERM and SIGINT end the program cleanly.\n");
}

QString normalisedFolder(const QString& folder) {
    QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // Stops at one character, so the root "/" stays as it is instead of becoming empty text, which
    // in ProgramOptions means the executable's folder.
    while (f.size() > 1 && f.endsWith(QLatin1Char('/')))
        f.chop(1);
    return f;
}

} // namespace korvel::roomhost
