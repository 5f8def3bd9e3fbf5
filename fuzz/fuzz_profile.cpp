// Fuzzes the profile reader with arbitrary file bytes, reading the keys roomhost reads.
#include "FuzzSupport.h"
#include "platform/ini/ProfileReader.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

// Each input overwrites one config.ini in a temporary directory kept for the whole process, then
// fixed section and key pairs are read back at several buffer sizes. A value too long for its
// buffer aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("config.ini"));
    {
        // The inner block closes the file, so buffered bytes are written out before the reader
        // opens it.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const char* keys[][2] = {
        {"Web", "Wwwroot"},   {"Web", "WebPort"}, {"Web", "DefaultPage"},        {"Web", "Dataport"},
        {"Data", "Password"}, {"web", "wwwroot"}, {"Console", "ProductAddress"}, {"", ""},
        {"a b", "c"}};
    for (auto& k : keys) {
        for (int buffer : {1, 2, 3, 17, 255, 4096}) {
            const QByteArray v = korvel::ini::getPrivateProfileString(
                QString::fromLatin1(k[0]), QString::fromLatin1(k[1]), buffer, path);
            // One place less than the buffer: 17 allows 16 bytes, 1 only an empty value.
            if (v.size() > qMax(0, buffer - 1)) std::abort();
        }
    }
    return 0;
}
