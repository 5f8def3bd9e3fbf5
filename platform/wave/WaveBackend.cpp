// Backend selection, and the backend without devices.
#include "platform/wave/WaveBackend.h"

#include "platform/wave/EmulatedWave.h"
#include "platform/wave/WavFileWave.h"
#ifdef KORVEL_HAVE_QT_MULTIMEDIA
#include "platform/wave/QtWave.h"
#endif

namespace korvel::wave {
namespace {

// Turns the settings into a backend, and supplies this one when no other fits. Its openings fail
// with MMSYSERR_NODRIVER, so the caller meets a missing device as an ordinary error code and not
// as a null pointer. With nothing opened, the stop, reset and close steps have nothing to do.
class NoDeviceWave : public EmulatedWave {
protected:
    MMRESULT mediaInputOpen() override { return MMSYSERR_NODRIVER; }
    MMRESULT mediaInputStart() override { return MMSYSERR_NODRIVER; }
    void mediaInputStop() override {}
    void mediaInputClose() override {}
    MMRESULT mediaOutputOpen() override { return MMSYSERR_NODRIVER; }
    void mediaOutputPlay(WAVEHDR*, QVector<qint16>) override {}
    void mediaOutputReset() override {}
    void mediaOutputClose() override {}
};

} // namespace

std::unique_ptr<WaveApi> createWaveBackend(const WaveSettings& settings) {
    const QString name = settings.backend.trimmed().toLower();
    if (name == QLatin1String("wav"))
        return std::make_unique<WavFileWave>(
            WavFileWave::Options{settings.inputFile, {}, settings.outputFile, settings.realTime});
#ifdef KORVEL_HAVE_QT_MULTIMEDIA
    if (name == QLatin1String("qt"))
        return std::make_unique<QtWave>(settings.inputDevice, settings.outputDevice);
#endif
    // Reached for an empty or unknown name, and for "qt" in a build without Qt Multimedia.
    return std::make_unique<NoDeviceWave>();
}

} // namespace korvel::wave
