// Frame logs: fixed little-endian records so any tool can read them.
#include "tools/roomvoice/FrameLog.h"

#include <QtEndian>
#include <chrono>

namespace korvel::roomvoice {

qint64 wallMicros() {
    using namespace std::chrono;
    // A steady clock would not do, as its epoch is unspecified. Setting the system clock shifts
    // these times.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool FrameLogWriter::open(const QString& path, QString* error) {
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) *error = m_file.errorString();
        return false;
    }
    return true;
}

void FrameLogWriter::write(const FrameRecord& record) {
    // Without an open log this does nothing, so a caller can write without asking first.
    if (!m_file.isOpen()) return;
    char head[20];
    qToLittleEndian<qint64>(record.first, head);
    qToLittleEndian<qint64>(record.second, head + 8);
    qToLittleEndian<quint32>(quint32(record.bytes.size()), head + 16);
    m_file.write(head, sizeof head);
    m_file.write(record.bytes);
    // Written as it happens, so a run that is killed still leaves what it saw.
    m_file.flush();
}

// An empty file is a valid log with no records. When a record is cut short, the whole ones before
// it stay in the list: with 325-byte frames a record takes 345 bytes, so a 700-byte file gives two
// records and false. If the file cannot be opened, the list is left as it was.
bool readFrameLog(const QString& path, QList<FrameRecord>* records) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray all = f.readAll();
    records->clear();
    qsizetype pos = 0;
    while (pos < all.size()) {
        if (all.size() - pos < 20) return false;
        FrameRecord r;
        r.first = qFromLittleEndian<qint64>(all.constData() + pos);
        r.second = qFromLittleEndian<qint64>(all.constData() + pos + 8);
        const quint32 n = qFromLittleEndian<quint32>(all.constData() + pos + 16);
        pos += 20;
        // Checked before mid(), which would quietly return fewer bytes.
        if (all.size() - pos < qsizetype(n)) return false;
        r.bytes = all.mid(pos, n);
        pos += n;
        records->append(r);
    }
    return true;
}

} // namespace korvel::roomvoice
