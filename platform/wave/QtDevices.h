// Finding a Qt Multimedia device by name.
#pragma once

#include "platform/wave/WaveDevices.h"

#include <QAudioDevice>
#include <QList>

namespace korvel::wave {

// The devices of a kind, the system default first.
QList<QAudioDevice> qtDevices(DeviceKind kind);
// The device whose id (the sound server's name) or description equals `name`; the default for an empty
// name. A null device when nothing matches or there is no device at all.
QAudioDevice findQtDevice(DeviceKind kind, const QString& name);

} // namespace korvel::wave
