// The server's texts are known words; "#TALK#" and "#CLOSEMIC#" end with the word, a message or broadcast
// runs on as text of the code page until the next word or audio chunk, 100 bytes at most. Chunks are told
// from other bytes by their content, so a stream that lost its place finds it again at the next chunk.
#include "audio/StreamTaker.h"

#include "audio/GsmFrameCheck.h"

#include <cstring>

namespace korvel::audio {
namespace {

struct Word {
    const char* text;
    int length;
    bool carriesText;
};
constexpr Word kWords[] = {
    {"#MSG#", 5, true}, {"#BC#", 4, true}, {"#TALK#", 6, false}, {"#CLOSEMIC#", 10, false}};

enum class Match { None, Prefix, Full };

Match matchWord(const char* p, qsizetype n, const Word** word) {
    Match m = Match::None;
    for (const Word& w : kWords) {
        if (n >= w.length && std::memcmp(p, w.text, size_t(w.length)) == 0) {
            *word = &w;
            return Match::Full;
        }
        if (n < w.length && std::memcmp(p, w.text, size_t(n)) == 0) m = Match::Prefix;
    }
    return m;
}

// The length of the character at p if it can be typed text in the code page: 1 or 2 bytes; 0 when it
// cannot be; -1 when its second byte has not come yet.
int textCharLength(const unsigned char* p, qsizetype n) {
    const unsigned char b = p[0];
    if ((b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r') return 1;
    if (b < 0x81 || b == 0xff) return 0;
    if (n < 2) return -1;
    const unsigned char t = p[1];
    return t >= 0x40 && t <= 0xfe && t != 0x7f ? 2 : 0;
}

} // namespace

void StreamTaker::setChunkFormat(int chunkSize, bool gsm) {
    m_chunkSize = chunkSize;
    m_gsm = gsm;
    clear();
}

void StreamTaker::clear() {
    m_pending.clear();
    m_kept = 0;
    m_holdsText = false;
}

QList<StreamTaker::Unit> StreamTaker::take(const QByteArray& bytes) {
    m_pending.append(bytes);
    return run(false);
}

QList<StreamTaker::Unit> StreamTaker::finish() {
    return run(true);
}

bool StreamTaker::isChunk(qsizetype pos) const {
    return !m_gsm || isGsmChunk(m_pending.constData() + pos, m_chunkSize);
}

bool StreamTaker::mayBeChunk(qsizetype pos) const {
    return !m_gsm || mayBeGsmChunk(m_pending.constData() + pos, m_pending.size() - pos);
}

bool StreamTaker::mayBeUnit(qsizetype pos) const {
    if (pos >= m_pending.size()) return true;
    const Word* word = nullptr;
    if (matchWord(m_pending.constData() + pos, m_pending.size() - pos, &word) != Match::None) return true;
    return m_pending.size() - pos >= m_chunkSize ? isChunk(pos) : mayBeChunk(pos);
}

StreamTaker::Inside StreamTaker::chunkInside(qsizetype from, qsizetype to) const {
    // The last place counts: whole blocks of the chunk before can make an earlier one look right too.
    Inside found{Inside::Kind::None, -1};
    for (qsizetype q = to - 1; q > from; --q) {
        if (q + m_chunkSize > m_pending.size()) {
            if (mayBeChunk(q)) found.kind = Inside::Kind::NeedMore;
            continue;
        }
        if (isChunk(q) && mayBeUnit(q + m_chunkSize)) return {Inside::Kind::At, q};
    }
    return found;
}

QList<StreamTaker::Unit> StreamTaker::run(bool final) {
    QList<Unit> out;
    m_holdsText = false;
    if (m_chunkSize <= 0) {
        m_pending.clear();
        m_kept = 0;
        return out;
    }
    const qsizetype size = m_pending.size();
    qsizetype pos = m_kept;
    // Where the last chunk taken begins, while nothing has come after it.
    qsizetype lastChunk = m_kept > 0 ? 0 : -1;
    auto takeChunk = [&](qsizetype at) {
        out.append({Unit::Kind::Chunk, m_pending.mid(at, m_chunkSize)});
        lastChunk = at;
        pos = at + m_chunkSize;
    };
    while (pos < size) {
        const qsizetype rest = size - pos;
        const Word* word = nullptr;
        const Match m = matchWord(m_pending.constData() + pos, rest, &word);
        if (m == Match::Full) {
            if (!word->carriesText) {
                out.append({Unit::Kind::Text, m_pending.mid(pos, word->length)});
                pos += word->length;
                lastChunk = -1;
                continue;
            }
            const TextEnd end = textEnd(pos, word->length, final);
            if (end.kind == TextEnd::Kind::NeedMore) {
                m_holdsText = true;
                break;
            }
            lastChunk = -1;
            if (end.kind == TextEnd::Kind::TooLong) {
                // Not a command the controls take; what follows the word is searched like unknown bytes.
                m_dropped += word->length;
                pos += word->length;
                continue;
            }
            out.append({Unit::Kind::Text, m_pending.mid(pos, end.at - pos)});
            pos = end.at;
            continue;
        }
        if (m == Match::Prefix) break; // a word or a chunk: the next bytes tell which
        if (rest >= m_chunkSize && isChunk(pos)) {
            // A chunk cut short (a relay passes 324 of 325 bytes) makes the next one begin inside this
            // window; the cut one is dropped rather than the whole one after it.
            if (!mayBeUnit(pos + m_chunkSize)) {
                const Inside inside = chunkInside(pos, pos + m_chunkSize);
                if (inside.kind == Inside::Kind::At) {
                    m_dropped += inside.at - pos;
                    takeChunk(inside.at);
                    continue;
                }
            }
            takeChunk(pos);
            continue;
        }
        if (rest < m_chunkSize && mayBeChunk(pos)) break;
        // Nothing begins here. When a chunk was just taken, it may have been cut short, with the chunk that
        // follows beginning inside it.
        if (lastChunk >= 0 && lastChunk + m_chunkSize == pos) {
            const Inside inside = chunkInside(lastChunk, pos);
            if (inside.kind == Inside::Kind::At) {
                takeChunk(inside.at);
                continue;
            }
            if (inside.kind == Inside::Kind::NeedMore) break;
        }
        ++m_dropped;
        ++pos;
        lastChunk = -1;
    }
    // The last chunk stays at the front while nothing has come after it, for the look back above.
    const qsizetype keepFrom = lastChunk >= 0 && lastChunk + m_chunkSize == pos && m_gsm ? lastChunk : pos;
    m_pending.remove(0, keepFrom);
    m_kept = pos - keepFrom;
    return out;
}

StreamTaker::TextEnd StreamTaker::textEnd(qsizetype pos, qsizetype wordLength, bool final) const {
    const auto* d = reinterpret_cast<const unsigned char*>(m_pending.constData());
    const qsizetype size = m_pending.size();
    const qsizetype start = pos + wordLength;
    const qsizetype cap = pos + kMaxTextBytes;

    // How far the bytes can be text at all.
    enum class Stop { RanOut, Cap, NotText } stop = Stop::Cap;
    qsizetype run = start;
    while (run < cap) {
        if (run == size) {
            stop = Stop::RanOut;
            break;
        }
        const int n = textCharLength(d + run, size - run);
        if (n < 0) {
            stop = Stop::RanOut;
            break;
        }
        if (n == 0) {
            stop = Stop::NotText;
            break;
        }
        if (run + n > cap) break;
        run += n;
    }

    // The text ends where the next word begins, or else where a chunk begins. Chunk bytes can look like
    // text for a few bytes, so of the places where a chunk may begin the last one counts.
    for (qsizetype q = start; q <= run && q < size; ++q) {
        const Word* word = nullptr;
        if (matchWord(m_pending.constData() + q, size - q, &word) == Match::Full)
            return {TextEnd::Kind::At, q};
    }
    if (m_gsm) {
        // A window that passes by chance is rarely followed by another unit, the true chunk nearly always:
        // a place whose follower fits wins over one whose follower does not.
        qsizetype last = -1;
        qsizetype lastFollowed = -1;
        bool unknown = false;
        for (qsizetype q = start; q <= run; ++q) {
            if (size - q >= m_chunkSize) {
                if (isChunk(q)) {
                    last = q;
                    if (mayBeUnit(q + m_chunkSize)) lastFollowed = q;
                }
            } else if (mayBeChunk(q)) {
                unknown = true;
            }
        }
        if (lastFollowed >= 0) last = lastFollowed;
        if (last >= 0 && !unknown) return {TextEnd::Kind::At, last};
        if (!final && (unknown || stop == Stop::RanOut)) return {TextEnd::Kind::NeedMore};
        if (last >= 0) return {TextEnd::Kind::At, last};
    } else if (!final && stop == Stop::RanOut) {
        return {TextEnd::Kind::NeedMore};
    }
    if (stop == Stop::Cap) return {TextEnd::Kind::TooLong};
    return {TextEnd::Kind::At, run};
}

} // namespace korvel::audio
