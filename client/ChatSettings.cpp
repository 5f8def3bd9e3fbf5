// Building the directory connection text and reading the control's settings text.
#include "client/ChatSettings.h"

#include <QStringList>

namespace korvel::palcast {

namespace {

// A value that would end or open an attribute is braced, with '}' doubled, as ODBC reads it.
QString odbcValue(const QString& value) {
    // Outer spaces force braces too, as they could be lost from a bare value. "ab" stays as it is,
    // "a;b" becomes "{a;b}", and "p}q" becomes "{p}}q}". An empty value stays plain.
    const bool plain =
        !value.contains(u';') && !value.contains(u'{') && !value.contains(u'}') && value.trimmed() == value;
    if (plain) return value;
    QString braced = value;
    braced.replace(QStringLiteral("}"), QStringLiteral("}}"));
    return u'{' + braced + u'}';
}

// Braces the driver name in every case, unlike odbcValue, so the default gives "driver={sql
// server}".
QString driverValue(const QString& driver) {
    QString d = driver;
    d.replace(QStringLiteral("}"), QStringLiteral("}}"));
    return u'{' + d + u'}';
}

} // namespace

QString directoryConnectionText(const ChatSettings& s) {
    // The override goes out untouched, without quoting, and the host, database and login fields
    // then play no part in it.
    if (!s.connectionText.isEmpty()) return s.connectionText;
    return QStringLiteral("driver=") + driverValue(s.odbcDriver) + QStringLiteral(";server=") +
           odbcValue(s.serverHost) + QStringLiteral(";database=") + odbcValue(s.databaseName) +
           QStringLiteral(";uid=") + odbcValue(s.login) + QStringLiteral(";pwd=") + odbcValue(s.password);
}

bool parseChatSettings(const QString& text, ChatSettings* settings, QString* errorText) {
    // Parsing fills a copy that is stored only after the last line passes, so a bad line leaves
    // the caller's settings as they were. Keys absent from the text keep their incoming values,
    // and a repeated key takes its last value.
    ChatSettings s = *settings;
    auto fail = [&](int line, const QString& why) {
        if (errorText) *errorText = QStringLiteral("settings line %1: %2").arg(line).arg(why);
        return false;
    };
    const QStringList lines = text.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also drops the '\r' of Windows line ends.
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        // The first '=' splits the line, so a value may hold more of them: "connection=server=h"
        // gives the key "connection" and the value "server=h". A position of 0 means an empty key
        // and -1 no '=' at all; both fail.
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) return fail(i + 1, QStringLiteral("expected key=value"));
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("server")) {
            s.serverHost = value;
        } else if (key == QLatin1String("relayport")) {
            bool ok = false;
            const int port = value.toInt(&ok);
            if (!ok || port < 1 || port > 65535) return fail(i + 1, QStringLiteral("relayport is no port"));
            s.relayPort = port;
        } else if (key == QLatin1String("driver")) {
            s.odbcDriver = value;
        } else if (key == QLatin1String("database")) {
            s.databaseName = value;
        } else if (key == QLatin1String("login")) {
            s.login = value;
        } else if (key == QLatin1String("password")) {
            s.password = value;
        } else if (key == QLatin1String("connection")) {
            s.connectionText = value;
        } else if (key == QLatin1String("backend")) {
            s.wave.backend = value;
        } else if (key == QLatin1String("wavein")) {
            s.wave.inputFile = value;
        } else if (key == QLatin1String("waveout")) {
            s.wave.outputFile = value;
        } else if (key == QLatin1String("inputdevice")) {
            s.wave.inputDevice = value;
        } else if (key == QLatin1String("outputdevice")) {
            s.wave.outputDevice = value;
        } else if (key == QLatin1String("realtime")) {
            // Anything but "0" or "false" in any letter case turns this on, even an empty value.
            s.wave.realTime = value != QLatin1String("0") && value.toLower() != QLatin1String("false");
        } else {
            return fail(i + 1, QStringLiteral("unknown key \"%1\"").arg(key));
        }
    }
    *settings = s;
    return true;
}

} // namespace korvel::palcast
