// What a request handler may do with its connection: test it, send text or bytes, close it.
#pragma once

#include <QByteArray>
#include <QString>

namespace korvel::roomhost {

class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual bool isEstablished() const = 0;
    // Text goes out in the system code page. A refused send returns false.
    virtual bool sendText(const QString& text) = 0;
    virtual bool sendBytes(const QByteArray& bytes) = 0;
    virtual void close() = 0;
};

} // namespace korvel::roomhost
