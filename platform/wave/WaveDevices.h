// The sound devices a backend offers, and finding one by the name a user gives.
#pragma once

#include <QString>
#include <QStringList>

namespace korvel::wave {

enum class DeviceKind { Input, Output };

// Names of the devices the `qt` backend sees, the system default first (empty without Qt Multimedia).
QStringList waveDeviceNames(DeviceKind kind);

// Empty when `name` is empty (the system default) or names a device by its name or description;
// otherwise a message for the user that lists the names there are.
QString checkWaveDevice(DeviceKind kind, const QString& name);

// The message for a name that matches none of `names`.
QString unknownDeviceMessage(DeviceKind kind, const QString& name, const QStringList& names);

} // namespace korvel::wave
