// Character-exact parsing of request texts; positions follow the original 1-based string routines.
#include "newserver/web/RequestParsing.h"

#include "platform/text/CodePage.h"

namespace korvel::roomhost {

namespace {

const QChar kBlank = QLatin1Char(' ');

// Letters of the single-byte range only: a double-byte character is never altered.
QString lowerLetters(QString text) {
    for (QChar& c : text) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + 32);
    }
    return text;
}

// 1-based InStr: position of `what` at or after `start`, 0 when absent.
qsizetype inStr(qsizetype start, const QString& text, QChar what) {
    if (start < 1) start = 1;
    if (start > text.size()) return 0;
    const qsizetype i = text.indexOf(what, start - 1);
    return i < 0 ? 0 : i + 1;
}

// 1-based Mid with a length; a start beyond the end gives empty text.
QString mid(const QString& text, qsizetype start, qsizetype length) {
    if (start > text.size() || length <= 0) return {};
    return text.mid(start - 1, length);
}

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// One or two hexadecimal digits (fewer at the end of the text); anything else fails.
std::optional<int> readHex(const QString& digits) {
    if (digits.isEmpty()) return std::nullopt;
    int value = 0;
    for (QChar c : digits) {
        const int h = hexValue(c);
        if (h < 0) return std::nullopt;
        value = value * 16 + h;
    }
    return value;
}

// A byte of the code page on its own; a lead byte without its trail has no character.
QString singleByteChar(int byte) {
    if (byte < 0x80) return QString(QChar(char16_t(byte)));
    const QString decoded = text::decode(QByteArray(1, char(byte)));
    if (decoded.size() == 1 && decoded.at(0) != QChar::ReplacementCharacter) return decoded;
    return QString(QChar::ReplacementCharacter);
}

// Two escaped bytes: one double-byte character when they form one, otherwise each byte on its own,
// so that ordinary text before an escape is not swallowed.
QString pairChar(int lead, int trail) {
    if (lead >= 0x80) {
        QByteArray bytes;
        bytes.append(char(lead));
        bytes.append(char(trail));
        const QString decoded = text::decode(bytes);
        if (decoded.size() == 1 && decoded.at(0) != QChar::ReplacementCharacter) return decoded;
    }
    return singleByteChar(lead) + singleByteChar(trail);
}

bool isExcluded(int byte) {
    switch (byte) {
    case ':':
    case '/':
    case '(':
    case ')':
    case '.':
    case ',':
    case ';':
    case '%':
        return true;
    default:
        return false;
    }
}

} // namespace

QString TrimBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == kBlank)
        ++begin;
    while (end > begin && text.at(end - 1) == kBlank)
        --end;
    return text.mid(begin, end - begin);
}

QString RequestTarget(const QString& request) {
    const qsizetype first = request.indexOf(kBlank);
    if (first < 0) return {};
    const qsizetype second = request.indexOf(kBlank, first + 1);
    if (second < 0) return {};
    return request.mid(first + 1, second - first - 1);
}

std::optional<QString> GetRequestFile(const QString& request, bool full, const QString& webRoot,
                                      const QString& defaultPage) {
    qsizetype u = 0;
    qsizetype v = 0;
    bool second = false;
    for (qsizetype i = 0; i < request.size(); ++i) {
        if (request.at(i) != kBlank) continue;
        const qsizetype pos = i + 1;
        if (u == 0) {
            u = pos + 1;
        } else {
            v = pos - 1;
            second = true;
            break;
        }
    }
    // A setting may separate folders with "/" as well; names here use "\\" throughout.
    QString page = defaultPage;
    page.replace(QLatin1Char('/'), QLatin1Char('\\'));
    QString name;
    if (second) {
        if (v - u < 0) return std::nullopt;
        name = mid(request, u + 1, v - u);
        name.replace(QLatin1Char('/'), QLatin1Char('\\'));
        const qsizetype q = name.indexOf(QLatin1Char('?'));
        if (q >= 0) name.truncate(q);
        if (name.size() < 4 || name.at(name.size() - 4) != QLatin1Char('.')) name = page;
        if (name.isEmpty()) name = page;
        if (full) name = TrimBlanks(webRoot) + name;
    }
    return lowerLetters(name);
}

QString GetRequestValue(const QString& name, const QString& request) {
    QString q;
    const qsizetype question = request.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        qsizetype end = request.indexOf(kBlank, question + 1);
        if (end < 0) end = request.size();
        q = TrimBlanks(request.mid(question + 1, end - question - 1)) + QLatin1Char('&');
    }
    QString b = request;
    if (request.size() > 1) {
        const qsizetype lf = request.lastIndexOf(QLatin1Char('\n'), request.size() - 2);
        if (lf >= 0) b = request.mid(lf + 1);
    }
    const QString s = q + b;
    const qsizetype length = s.size();

    qsizetype start = 1;
    qsizetype e = inStr(1, s, QLatin1Char('='));
    for (;;) {
        if (e - start < 0) return {};
        const QString key = mid(s, start, e - start);
        const qsizetype a = inStr(start, s, QLatin1Char('&'));
        const qsizetype valueLength = a != 0 ? a - (e + 1) : length + 1 - (e + 1);
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            if (valueLength < 0) return {};
            return UrlDecode(mid(s, e + 1, valueLength)).value_or(QString());
        }
        if (a == 0) return {};
        start = a + 1;
        e = inStr(e + 1, s, QLatin1Char('='));
    }
}

std::optional<QString> UrlDecode(const QString& value) {
    if (value.isEmpty()) return QString();
    QString s = value;
    s.replace(QLatin1Char('+'), kBlank);
    qsizetype start = 1;
    for (;;) {
        const qsizetype p = inStr(start, s, QLatin1Char('%'));
        if (p == 0) break;
        const QString leadDigits = mid(s, p + 1, 2);
        const std::optional<int> lead = readHex(leadDigits);
        if (!lead) return std::nullopt;
        QString c;
        qsizetype replaced = 1 + leadDigits.size();
        if (!isExcluded(*lead) && p + 3 <= s.size() && s.at(p + 3 - 1) == QLatin1Char('%')) {
            const QString trailDigits = mid(s, p + 4, 2);
            const std::optional<int> trail = readHex(trailDigits);
            if (!trail) return std::nullopt;
            c = pairChar(*lead, *trail);
            replaced = 3 + 1 + trailDigits.size();
        } else {
            c = singleByteChar(*lead);
        }
        s.replace(p - 1, replaced, c);
        start = p + c.size();
    }
    return s;
}

} // namespace korvel::roomhost
