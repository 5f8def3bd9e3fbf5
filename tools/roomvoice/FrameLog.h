// A file of audio frames with two timestamps each, written by roomvoice for tests and measurements.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace korvel::roomvoice {

// Microseconds since the epoch on the system clock, comparable between processes on one machine.
qint64 wallMicros();

struct FrameRecord {
    // Sent frames: when the slice was captured, when it was handed to the socket.
    // Heard frames: when it arrived, when its playback started (0 when not played).
    qint64 first = 0;
    qint64 second = 0;
    QByteArray bytes;
};

// Each record is little-endian: first (8 bytes), second (8), length (4), bytes.
class FrameLogWriter {
public:
    // False with *error set when the file cannot be created.
    bool open(const QString& path, QString* error);
    bool isOpen() const { return m_file.isOpen(); }
    void write(const FrameRecord& record);

private:
    QFile m_file;
};

// Reads a whole log; false when the file is missing or a record is cut short.
bool readFrameLog(const QString& path, QList<FrameRecord>* records);

} // namespace korvel::roomvoice
