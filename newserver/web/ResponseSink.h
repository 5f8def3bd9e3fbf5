// What a request handler may do with its connection: test it, send text or bytes, close it.
#pragma once

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <unistd.h>

namespace korvel::roomhost {

class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual bool isEstablished() const = 0;
    // Text goes out in the system code page. A refused send returns false.
    virtual bool sendText(const QString& text) = 0;
    virtual bool sendBytes(const QByteArray& bytes) = 0;
    // The rest of the body: the bytes of an open file, which the sink now owns and closes; size is what
    // the file held when opened (a hint: the bytes read are what is sent). A connection sends it in
    // pieces as its queue drains; this plain form reads it whole and sends it at once.
    virtual bool sendFile(int fd, qint64 size) {
        (void)size;
        QByteArray bytes;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                if (n < 0) return false;
                break;
            }
            bytes.append(buffer, n);
        }
        return bytes.isEmpty() || sendBytes(bytes);
    }
    virtual void close() = 0;
};

} // namespace korvel::roomhost
