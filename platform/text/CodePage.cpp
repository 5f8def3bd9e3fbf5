// Code page conversions through iconv, and the servers' pair-by-pair decoder.
#include "platform/text/CodePage.h"

#include <QLoggingCategory>
#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvel::text {

namespace {

Q_LOGGING_CATEGORY(lcCodePage, "korvel.text")

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kLeadCount = 128;
constexpr int kPairCount = kLeadCount * 256;

// One character per double-byte code (lead 0x80..0xFF, any trail), U+FFFD where the pair names none.
using PairTable = std::array<char32_t, kPairCount>;

class Iconv {
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (valid()) iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }
    void reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t m_cd;
};

struct EncodedChar {
    quint8 size = 0;
    char bytes[8] = {};
};
constexpr size_t kMaxEncodedChars = 8192;

struct State {
    std::mutex mutex;
    QByteArray codePage = "CP936";
    std::shared_ptr<const PairTable> table; // built on first use for the current code page
    // Kept open for the current code page: opening one maps glibc's gconv module and closing the last
    // one unmaps it again, which would cost more than the conversion of a whole page.
    std::unique_ptr<Iconv> encoder;
    std::unique_ptr<Iconv> decoder;
    // What the encoder made of each character met so far (for the current code page).
    std::unordered_map<char32_t, EncodedChar> encoded;
};

State& state() {
    static State s;
    return s;
}

QByteArray currentCodePage() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.codePage;
}

std::shared_ptr<const PairTable> buildTable(const QByteArray& codePage) {
    auto table = std::make_shared<PairTable>();
    table->fill(kReplacement);
    Iconv cd("UTF-32LE", codePage.constData());
    if (!cd.valid()) return table;
    for (int i = 0; i < kPairCount; ++i) {
        char in[2] = {static_cast<char>(0x80 + (i >> 8)), static_cast<char>(i & 0xFF)};
        char out[16];
        char* inp = in;
        char* outp = out;
        size_t inLeft = sizeof in;
        size_t outLeft = sizeof out;
        cd.reset();
        const size_t rc = iconv(cd.get(), &inp, &inLeft, &outp, &outLeft);
        // Only a pair that is exactly one character counts; a single-byte character followed by
        // another one is not a double-byte code.
        if (rc == static_cast<size_t>(-1) || inLeft != 0 || outp - out != 4) continue;
        const auto* u = reinterpret_cast<const unsigned char*>(out);
        (*table)[i] = char32_t(u[0]) | char32_t(u[1]) << 8 | char32_t(u[2]) << 16 | char32_t(u[3]) << 24;
    }
    return table;
}

// The converter of the current code page for one direction, opened on first use; the caller holds
// the lock and resets the state before converting.
Iconv& converter(std::unique_ptr<Iconv>& slot, const char* to, const char* from) {
    if (!slot) slot = std::make_unique<Iconv>(to, from);
    return *slot;
}

std::shared_ptr<const PairTable> pairTable() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.table) s.table = buildTable(s.codePage);
    return s.table;
}

bool isAscii(const QByteArray& bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool isAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x80) return false;
    return true;
}

} // namespace

void setSystemCodePage(const QByteArray& iconvName) {
    {
        Iconv probe("UTF-32LE", iconvName.constData());
        if (!probe.valid()) {
            qCWarning(lcCodePage) << "unknown code page" << iconvName << "- keeping" << currentCodePage();
            return;
        }
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.codePage == iconvName) return;
    s.codePage = iconvName;
    s.table.reset();
    s.encoder.reset();
    s.decoder.reset();
    s.encoded.clear();
}

QByteArray systemCodePage() {
    return currentCodePage();
}

QByteArray encode(const QString& text) {
    if (isAscii(text)) return text.toLatin1();
    State& s = state();
    std::lock_guard lock(s.mutex);
    Iconv& cd = converter(s.encoder, s.codePage.constData(), "UTF-32LE");
    const QList<uint> ucs4 = text.toUcs4();
    QByteArray out;
    if (!cd.valid()) {
        for (uint c : ucs4)
            out.append(c < 0x80 ? char(c) : '?');
        return out;
    }
    // Written through a pointer: a character takes at most eight bytes (longer results count as
    // unencodable below).
    out.resize(ucs4.size() * 8);
    char* w = out.data();
    for (uint c : ucs4) {
        if (c < 0x80) {
            *w++ = char(c);
            continue;
        }
        // A page repeats the same few characters; each is converted once per code page.
        auto known = s.encoded.find(c);
        if (known == s.encoded.end()) {
            char in[4] = {char(c & 0xFF), char((c >> 8) & 0xFF), char((c >> 16) & 0xFF),
                          char((c >> 24) & 0xFF)};
            char buf[16];
            char* inp = in;
            char* outp = buf;
            size_t inLeft = sizeof in;
            size_t outLeft = sizeof buf;
            cd.reset();
            const size_t rc = iconv(cd.get(), &inp, &inLeft, &outp, &outLeft);
            EncodedChar e;
            if (rc != static_cast<size_t>(-1) && inLeft == 0 && outp != buf) {
                // Flush a stateful encoder's shift state, if any.
                iconv(cd.get(), nullptr, nullptr, &outp, &outLeft);
                if (outp - buf <= qsizetype(sizeof e.bytes)) {
                    e.size = quint8(outp - buf);
                    std::memcpy(e.bytes, buf, e.size);
                }
            }
            if (e.size == 0) {
                e.size = 1;
                e.bytes[0] = '?';
            }
            // Text comes from peers: the table stops growing at a size no page needs.
            if (s.encoded.size() >= kMaxEncodedChars) s.encoded.clear();
            known = s.encoded.emplace(c, e).first;
        }
        std::memcpy(w, known->second.bytes, known->second.size);
        w += known->second.size;
    }
    out.truncate(w - out.constData());
    return out;
}

QString decode(const QByteArray& bytes) {
    if (isAscii(bytes)) return QString::fromLatin1(bytes);
    State& s = state();
    std::lock_guard lock(s.mutex);
    Iconv& cd = converter(s.decoder, "UTF-16LE", s.codePage.constData());
    if (!cd.valid()) {
        QString out;
        for (char c : bytes)
            out.append(static_cast<unsigned char>(c) < 0x80 ? QChar(c) : QChar(QChar::ReplacementCharacter));
        return out;
    }
    std::vector<char> buffer(bytes.size() * 4 + 16);
    QString out;
    out.reserve(bytes.size());
    char* inp = const_cast<char*>(bytes.constData());
    size_t inLeft = bytes.size();
    cd.reset();
    while (inLeft > 0) {
        char* outp = buffer.data();
        size_t outLeft = buffer.size();
        const size_t rc = iconv(cd.get(), &inp, &inLeft, &outp, &outLeft);
        out.append(
            QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer.data()), (outp - buffer.data()) / 2));
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ or a truncated final sequence: one replacement, skip one byte, go on.
        out.append(QChar(QChar::ReplacementCharacter));
        ++inp;
        --inLeft;
        cd.reset();
    }
    return out;
}

std::optional<QString> bytes2BSTR(const QByteArray& bytes, LoneLead loneLead) {
    QString out;
    out.reserve(bytes.size());
    std::shared_ptr<const PairTable> table;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if (!isLeadByte(b)) {
            out.append(QChar(b));
            continue;
        }
        if (i + 1 >= n) {
            if (loneLead == LoneLead::Fail) return std::nullopt;
            break;
        }
        if (!table) table = pairTable();
        const char32_t c = (*table)[(b - 0x80) * 256 + p[i + 1]];
        if (c > 0xFFFF) {
            const char32_t u[1] = {c};
            out.append(QString::fromUcs4(u, 1));
        } else {
            out.append(QChar(char16_t(c)));
        }
        ++i;
    }
    return out;
}

QByteArray truncateBytes(const QByteArray& bytes, int maxBytes) {
    if (maxBytes <= 0) return {};
    if (bytes.size() <= maxBytes) return bytes;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const qsizetype len = isLeadByte(static_cast<unsigned char>(bytes[i])) ? 2 : 1;
        if (i + len > maxBytes) break;
        i += len;
    }
    return bytes.left(i);
}

} // namespace korvel::text
