// Device lists of Qt Multimedia. Qt 6.4 on PulseAudio lists no monitor sources, so a monitor that the
// sound server calls its default source is not what Qt opens as the default microphone.
#include "platform/wave/QtDevices.h"

#include <QMediaDevices>

namespace korvel::wave {

QList<QAudioDevice> qtDevices(DeviceKind kind) {
    QList<QAudioDevice> all =
        kind == DeviceKind::Input ? QMediaDevices::audioInputs() : QMediaDevices::audioOutputs();
    const QAudioDevice def =
        kind == DeviceKind::Input ? QMediaDevices::defaultAudioInput() : QMediaDevices::defaultAudioOutput();
    QList<QAudioDevice> out;
    if (!def.isNull()) out << def;
    for (const QAudioDevice& d : all)
        if (d.id() != def.id()) out << d;
    return out;
}

QAudioDevice findQtDevice(DeviceKind kind, const QString& name) {
    const QList<QAudioDevice> devices = qtDevices(kind);
    if (name.isEmpty()) return devices.isEmpty() ? QAudioDevice() : devices.first();
    for (const QAudioDevice& d : devices)
        if (QString::fromUtf8(d.id()) == name) return d;
    for (const QAudioDevice& d : devices)
        if (d.description() == name) return d;
    return {};
}

QStringList waveDeviceNames(DeviceKind kind) {
    QStringList names;
    for (const QAudioDevice& d : qtDevices(kind))
        names << QString::fromUtf8(d.id());
    return names;
}

} // namespace korvel::wave

namespace korvel::wave {

QString checkWaveDevice(DeviceKind kind, const QString& name) {
    if (name.isEmpty() || !findQtDevice(kind, name).isNull()) return {};
    return unknownDeviceMessage(kind, name, waveDeviceNames(kind));
}

} // namespace korvel::wave
