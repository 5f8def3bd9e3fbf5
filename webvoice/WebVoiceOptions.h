// The command line of webvoice.
#pragma once

#include <QString>
#include <QStringList>

namespace korvel::webvoice {

struct WebVoiceOptions {
    QString voiceHost = QStringLiteral("127.0.0.1");
    int voicePort = 0;
    QString listen = QStringLiteral("127.0.0.1");
    int port = 0; // 0: the voice port + 1
    QString certFile;
    QString keyFile;
    int maxPerAddress = 8;    // WebSocket sessions from one remote address
    int maxConnections = 500; // WebSocket sessions in all: roomhost gives out 500 connection indexes
    bool help = false;
    QString error;

    bool tls() const { return !certFile.isEmpty(); }
    int listenPort() const { return port != 0 ? port : voicePort + 1; }
};

WebVoiceOptions parseWebVoiceOptions(const QStringList& arguments);
QString webVoiceUsage();
// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(const QString& address);

} // namespace korvel::webvoice
