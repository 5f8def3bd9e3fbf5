// The settings of the control chat: relay server, directory database credentials, audio backend.
#pragma once

#include "platform/wave/WaveBackend.h"

#include <QString>

namespace korvel::palcast {

struct ChatSettings {
    // One host for the relay server and the directory database.
    QString serverHost = QStringLiteral("127.0.0.1");
    int relayPort = 701;
    // The ODBC driver name; on Linux FreeTDS registered under this name serves SQL Server.
    QString odbcDriver = QStringLiteral("sql server");
    QString databaseName = QStringLiteral("voice_db");
    QString login = QStringLiteral("sa");
    QString password; // no built-in value
    // When set, used as the whole directory connection text instead of the one built from the above.
    QString connectionText;
    wave::WaveSettings wave;
};

// The directory connection text: the override when set, otherwise
// "driver={DRIVER};server=HOST;database=NAME;uid=LOGIN;pwd=PASSWORD".
QString directoryConnectionText(const ChatSettings& settings);

// Reads "key=value" lines (blank lines and lines starting with '#' ignored) over the defaults. Keys:
// server, relayport, driver, database, login, password, connection, backend, wavein, waveout,
// inputdevice, outputdevice (qt: the devices by name), realtime.
// Returns false with *errorText naming the first bad line; secrets are never echoed.
bool parseChatSettings(const QString& text, ChatSettings* settings, QString* errorText = nullptr);

} // namespace korvel::palcast
