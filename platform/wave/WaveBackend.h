// Choosing the wave backend from a control's setting.
#pragma once

#include "platform/wave/WaveApi.h"

#include <QString>
#include <memory>

namespace korvel::wave {

struct WaveSettings {
    // "qt" (the default devices), "wav" (files), or "none" (every device open fails: no driver).
    QString backend = QStringLiteral("qt");
    QString inputFile;  // wav: the microphone
    QString outputFile; // wav: where playback goes
    bool realTime = true;
    // qt: the devices by name (a device's id or description); empty for the system defaults.
    QString inputDevice;
    QString outputDevice;
};

// A backend for the settings. "qt" in a build without Qt Multimedia, and any unknown name, give the
// "none" backend so the engine reports the missing device instead of failing to start.
std::unique_ptr<WaveApi> createWaveBackend(const WaveSettings& settings);

} // namespace korvel::wave
