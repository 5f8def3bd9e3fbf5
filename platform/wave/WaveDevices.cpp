// The message for a device name that matches nothing, and the lists of a build without devices.
#include "platform/wave/WaveDevices.h"

namespace korvel::wave {

QString unknownDeviceMessage(DeviceKind kind, const QString& name, const QStringList& names) {
    const QString what = kind == DeviceKind::Input ? QStringLiteral("input") : QStringLiteral("output");
    if (names.isEmpty())
        return QStringLiteral("no %1 device named \"%2\": there is no %1 device").arg(what, name);
    return QStringLiteral("no %1 device named \"%2\"; the %1 devices are: %3")
        .arg(what, name, names.join(QStringLiteral(", ")));
}

#ifndef KORVEL_HAVE_QT_MULTIMEDIA
QStringList waveDeviceNames(DeviceKind) {
    return {};
}

QString checkWaveDevice(DeviceKind kind, const QString& name) {
    return name.isEmpty() ? QString() : unknownDeviceMessage(kind, name, {});
}
#endif

} // namespace korvel::wave
