// libgsm itself, as the reference the project's codec and players are held to: GSM 06.10 in the WAVE tag 49
// packing (65 bytes per 320 samples), 325-byte frames of 1600 samples. Header-only; link gsm.
#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>
#include <cstring>
#include <vector>

#if __has_include(<gsm/gsm.h>)
#include <gsm/gsm.h>
#else
#include <gsm.h>
#endif

namespace korvel::testsupport {

// One decoder state for the whole sequence; bytes past the last whole 65-byte block are passed over.
inline QVector<qint16> libgsmDecode(const QList<QByteArray>& frames) {
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    QVector<qint16> out;
    for (const QByteArray& f : frames) {
        for (qsizetype b = 0; b + 65 <= f.size(); b += 65) {
            gsm_signal s[320];
            auto* bytes = reinterpret_cast<gsm_byte*>(const_cast<char*>(f.constData() + b));
            gsm_decode(g, bytes, s);
            gsm_decode(g, bytes + 33, s + 160);
            out.append(QVector<qint16>(s, s + 320));
        }
    }
    gsm_destroy(g);
    return out;
}

// One encoder state for the whole sequence; samples past the last whole 1600 are left out.
inline QList<QByteArray> libgsmEncode(const qint16* pcm, qsizetype samples) {
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    QList<QByteArray> frames;
    for (qsizetype at = 0; at + 1600 <= samples; at += 1600) {
        QByteArray f(325, 0);
        for (int b = 0; b < 5; ++b) {
            gsm_signal s[320];
            std::memcpy(s, pcm + at + b * 320, sizeof s);
            auto* out = reinterpret_cast<gsm_byte*>(f.data() + b * 65);
            gsm_encode(g, s, out);
            gsm_encode(g, s + 160, out + 32);
        }
        frames << f;
    }
    gsm_destroy(g);
    return frames;
}

inline QList<QByteArray> libgsmEncode(const QVector<qint16>& pcm) {
    return libgsmEncode(pcm.constData(), pcm.size());
}
inline QList<QByteArray> libgsmEncode(const std::vector<qint16>& pcm) {
    return libgsmEncode(pcm.data(), qsizetype(pcm.size()));
}

} // namespace korvel::testsupport
