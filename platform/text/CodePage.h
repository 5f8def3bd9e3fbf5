// Text in the system's double-byte code page (default CP936/GBK), as wire and file text is.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace korvel::text {

// Program-wide code page, set once at start-up before any text is converted. Default "CP936".
void setSystemCodePage(const QByteArray& iconvName);
QByteArray systemCodePage();

// Whole-text conversions. Characters the code page cannot hold are written as '?'.
QByteArray encode(const QString& text);
// Bytes that do not form a character of the code page become U+FFFD.
QString decode(const QByteArray& bytes);

// True for a byte that starts a double-byte character (128 or more).
inline bool isLeadByte(unsigned char b) {
    return b >= 0x80;
}

// What a final lone lead byte gives.
enum class LoneLead {
    Fail, // the whole decode fails (nullopt)
    Drop, // the byte is left out
};

// The servers' decoder: walks the bytes; below 128 is one character, 128 or more takes the next byte
// with it as one double-byte code. A pair that names no character of the code page gives U+FFFD.
std::optional<QString> bytes2BSTR(const QByteArray& bytes, LoneLead loneLead);

// Cuts bytes to at most maxBytes without splitting a double-byte character.
QByteArray truncateBytes(const QByteArray& bytes, int maxBytes);

} // namespace korvel::text
