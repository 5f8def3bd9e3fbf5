// Checks shared by the tests through voice: frames as sent, and playback as libgsm decodes it per run.
#pragma once

#include "E2eSupport.h"
#include "WaveTap.h"
#include "tests/support/SplittingProxy.h"

#include <QtTest>

namespace e2e {

// Every frame the speaker encoded and sent reached the listener's output device, whole and in order, and
// nothing else did.
inline void compareFrames(const WaveTap& speaker, const WaveTap& listener, int expectedFrames) {
    const QList<QByteArray> sent = speaker.sentBytes();
    const QList<QByteArray> heard = listener.playedBytes();
    QCOMPARE(int(sent.size()), expectedFrames);
    for (const QByteArray& f : sent)
        QCOMPARE(int(f.size()), 325);
    QCOMPARE(heard.size(), sent.size());
    for (qsizetype i = 0; i < sent.size(); ++i)
        QVERIFY2(heard[i] == sent[i], qPrintable(QStringLiteral("frame %1 differs").arg(i)));
}

// A break in playback is a new opening of the output device, which starts with a fresh decoder; inside
// one opening the samples played are libgsm's decode of its chunks with one decoder state.
inline void comparePlaybackRuns(WaveTap& listener, int* multiChunkRuns) {
    const QVector<qint16>& played = listener.inner().played();
    qsizetype at = 0;
    *multiChunkRuns = 0;
    for (int r = 0; r < listener.runs().size(); ++r) {
        const PlaybackRun& run = listener.runs()[r];
        QList<QByteArray> bytes;
        for (const PlayedChunk& c : run.chunks)
            bytes << c.bytes;
        if (bytes.size() > 1) ++*multiChunkRuns;
        const QVector<qint16> expected = libgsmDecode(bytes);
        QVERIFY2(at + expected.size() <= played.size(),
                 qPrintable(QStringLiteral("run %1 not played").arg(r)));
        QVERIFY2(
            played.mid(at, expected.size()) == expected,
            qPrintable(
                QStringLiteral("run %1 of %2 chunks differs from libgsm's decode").arg(r).arg(bytes.size())));
        at += expected.size();
    }
    QCOMPARE(at, played.size());
    double energy = 0;
    for (qint16 s : played)
        energy += double(s) * s;
    QVERIFY2(!played.isEmpty() && energy / double(played.size()) > 1e4, "the listener heard silence");
}

// The proxy between voice and the listener did cut chunks and join texts to audio.
inline void checkProxySplitAndJoined(const korvel::testsupport::SplittingProxy& proxy, int framesSent,
                                     int playbackRuns) {
    int cut = 0;
    for (int n : proxy.pieces())
        cut += n < 325;
    QVERIFY(cut > 0 && proxy.joins() > 0);
    qInfo("proxy seed %u: %d pieces, %d shorter than a chunk, %d joining a text to audio; frames %d, "
          "playback runs %d",
          proxy.seed(), int(proxy.pieces().size()), cut, proxy.joins(), framesSent, playbackRuns);
}

} // namespace e2e
