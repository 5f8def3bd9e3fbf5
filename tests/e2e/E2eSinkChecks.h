// The check of the tests that play on a null sink of the private PulseAudio server: what its monitor
// recorded holds libgsm's decode of the frames sent, as one decode, sample for sample and with no gap.
#pragma once

#include "E2eSupport.h"
#include "tests/sound/SoundSupport.h"

#include <QtTest>
#include <algorithm>

namespace e2e {

inline void comparePlayedOnSink(const QVector<qint16>& recorded, const QList<QByteArray>& frames,
                                const QString& sink) {
    // A null sink's monitor may miss the first few milliseconds of a stream.
    const QVector<qint16> body = libgsmDecode(frames).mid(80);
    const auto [first, last] = sound::heardSpan(recorded);
    QVERIFY2(first >= 0, "the sink heard silence");
    const qsizetype at = sound::findExact(recorded, body, std::max<qsizetype>(0, first - 80));
    QVERIFY2(at >= 0,
             qPrintable(QStringLiteral("%1 samples heard are not libgsm's decode of the %2 frames sent "
                                       "(%3 gaps)")
                            .arg(last - first + 1)
                            .arg(frames.size())
                            .arg(sound::countGaps(recorded))));
    QCOMPARE(sound::countGaps(recorded.mid(at, body.size())), 0);
    qInfo("%lld frames played on %s as one decode", qint64(frames.size()), qPrintable(sink));
}

} // namespace e2e
