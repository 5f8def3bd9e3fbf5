// Reading WAV files as 8 kHz 8-bit mono PCM, and writing 16-bit PCM and GSM 6.10 (tag 49) WAV files.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

namespace korvel::wave {

// Loads a PCM WAV file (8 or 16 bits, mono or stereo, any rate) and converts it to 8000 samples/s,
// 8-bit unsigned mono. Returns false with *error set when the file is unreadable or not PCM.
bool readWavAsPcm8k(const QString& path, QByteArray* samples, QString* error);

// A complete WAV file image.
QByteArray pcm16WavImage(const QVector<qint16>& samples, int rate = 8000);
QByteArray pcm8WavImage(const QByteArray& samples, int rate = 8000);
// GSM 6.10 blocks (65 bytes each) in a WAVE tag 49 file, as other decoders expect it.
QByteArray gsm49WavImage(const QByteArray& blocks);

// Reads the samples of a 16-bit mono PCM WAV file; false when it is not one.
bool readPcm16Wav(const QString& path, QVector<qint16>* samples);

} // namespace korvel::wave
