// The private-profile reader: one value of an INI file, as raw code page bytes.
#include "platform/ini/ProfileReader.h"

#include "platform/text/CodePage.h"

#include <QFile>
#include <QList>

namespace korvel::ini {

namespace {

using text::isLeadByte;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

QByteArray trimBlanks(const QByteArray& s) {
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// Position of the first single-byte c, stepping over double-byte characters whose trail byte may equal it.
qsizetype findChar(const QByteArray& s, char c) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (isLeadByte(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        if (s[i] == c) return i;
    }
    return -1;
}

// True when the last byte of s is a character of its own, not the trail of a double-byte one.
bool lastIsSingle(const QByteArray& s) {
    qsizetype i = 0;
    qsizetype last = -1;
    while (i < s.size()) {
        last = i;
        i += isLeadByte(static_cast<unsigned char>(s[i])) ? 2 : 1;
    }
    return last == s.size() - 1;
}

char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// ASCII letters match in any case; double-byte characters must match exactly.
bool sameName(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (isLeadByte(static_cast<unsigned char>(a[i]))) {
            if (a[i] != b[i]) return false;
            if (i + 1 < a.size() && a[i + 1] != b[i + 1]) return false;
            ++i;
            continue;
        }
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

QByteArray unquote(const QByteArray& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front() && lastIsSingle(v))
        return v.mid(1, v.size() - 2);
    return v;
}

QByteArray findValue(const QByteArray& content, const QByteArray& section, const QByteArray& key) {
    bool inSection = false;
    bool sectionSeen = false;
    for (QByteArray line : content.split('\n')) {
        line = trimBlanks(line);
        if (line.isEmpty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (sectionSeen) return {}; // only the first matching section counts
            QByteArray name = line.mid(1);
            const qsizetype close = findChar(name, ']');
            if (close >= 0) name.truncate(close);
            inSection = sameName(trimBlanks(name), section);
            sectionSeen = inSection;
            continue;
        }
        if (!inSection) continue;
        const qsizetype eq = findChar(line, '=');
        if (eq < 0) continue;
        if (!sameName(trimBlanks(line.left(eq)), key)) continue;
        QByteArray value = line.mid(eq + 1);
        // The caller gets a C string: nothing after a zero byte.
        const qsizetype zero = value.indexOf('\0');
        if (zero >= 0) value.truncate(zero);
        return unquote(trimBlanks(value));
    }
    return {};
}

} // namespace

QByteArray getPrivateProfileString(const QString& section, const QString& key, int bufferBytes,
                                   const QString& file) {
    if (bufferBytes <= 1 || file.isEmpty()) return {};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QByteArray content = f.readAll();
    if (content.startsWith("\xEF\xBB\xBF")) content.remove(0, 3);
    const QByteArray value = findValue(content, text::encode(section), text::encode(key));
    return text::truncateBytes(value, bufferBytes - 1);
}

} // namespace korvel::ini
