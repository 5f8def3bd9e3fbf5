// The `qt` backend: the default microphone and speaker through Qt Multimedia.
#pragma once

#include "platform/wave/EmulatedWave.h"

#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <deque>

class QAudioSource;
class QAudioSink;
class QIODevice;

namespace korvel::wave {

class QtWave : public QObject, public EmulatedWave {
    Q_OBJECT
public:
    explicit QtWave(QObject* parent = nullptr);
    ~QtWave() override;

protected:
    MMRESULT mediaInputOpen() override;
    MMRESULT mediaInputStart() override;
    void mediaInputStop() override;
    void mediaInputClose() override;
    MMRESULT mediaOutputOpen() override;
    void mediaOutputPlay(WAVEHDR* pwh, QVector<qint16> samples) override;
    void mediaOutputReset() override;
    void mediaOutputClose() override;

private:
    void readInput();
    void pumpOutput();

    QAudioFormat m_inFormat;
    QAudioSource* m_source = nullptr;
    QIODevice* m_sourceIo = nullptr;
    QAudioSink* m_sink = nullptr;
    QIODevice* m_sinkIo = nullptr;
    QTimer m_outTimer;
    QByteArray m_outPending; // 16-bit samples not yet taken by the sink
    qint64 m_outQueued = 0;  // bytes handed to the sink since it started
    struct Played {
        WAVEHDR* hdr;
        qint64 endByte;
    };
    std::deque<Played> m_outMarks;
    qint64 m_outTotal = 0; // bytes of all buffers written since the sink started
};

} // namespace korvel::wave
