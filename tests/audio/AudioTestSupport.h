// Shared helpers of the audio tests: a recording send target and speech fixtures made by espeak-ng and sox.
#pragma once

#include "audio/SendTarget.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <functional>

namespace korvel::audio::testing {

// A target of `members` connected members; it records what each one is sent.
class FakeTarget : public SendTarget {
public:
    explicit FakeTarget(int members = 1) : frames(members) {}
    void SendChunk(const QByteArray& frame) override {
        for (auto& f : frames)
            f.append(frame);
        if (afterSend) afterSend(int(frames.isEmpty() ? 0 : frames[0].size()));
    }
    QList<QList<QByteArray>> frames;
    std::function<void(int sent)> afterSend;
};

inline bool haveTool(const char* name) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Speaks `text` into an 8 kHz 8-bit unsigned mono WAV file. Returns false with *why set when it cannot.
inline bool makeSpeechWav(const QString& text, const QString& path, QString* why) {
    if (!haveTool("espeak-ng") || !haveTool("sox")) {
        *why = QStringLiteral("espeak-ng or sox missing");
        return false;
    }
    const QString raw = path + QStringLiteral(".raw.wav");
    if (QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), raw, text}) != 0 ||
        QProcess::execute(QStringLiteral("sox"),
                          {raw, QStringLiteral("-r"), QStringLiteral("8000"), QStringLiteral("-b"),
                           QStringLiteral("8"), QStringLiteral("-c"), QStringLiteral("1"),
                           QStringLiteral("-e"), QStringLiteral("unsigned-integer"), path}) != 0) {
        *why = QStringLiteral("espeak-ng or sox failed");
        return false;
    }
    return true;
}

// Decodes a WAV file to 16-bit samples with ffmpeg; empty when ffmpeg fails.
inline QByteArray ffmpegDecode(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("wav"),
             QStringLiteral("-i"), path, QStringLiteral("-f"), QStringLiteral("s16le"),
             QStringLiteral("-acodec"), QStringLiteral("pcm_s16le"), QStringLiteral("-")});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
    return p.readAllStandardOutput();
}

} // namespace korvel::audio::testing
