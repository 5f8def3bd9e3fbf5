// The command line both host programs share.
#include "hosts/common/HostCommandLine.h"

#include "platform/wave/WaveDevices.h"

#include <cstdio>

namespace korvel::hosts {

namespace {

// Checks the audio options and the single positional argument, then turns the options into wave
// settings. checkArguments either yields a status to end with or lets the program go on, and
// waveSettings copies the values without checking them again, so it belongs after a successful
// check.
void listDevices() {
    using wave::DeviceKind;
    std::printf("microphones (the system default first):\n");
    for (const QString& n : wave::waveDeviceNames(DeviceKind::Input))
        std::printf("  %s\n", qPrintable(n));
    std::printf("speakers (the system default first):\n");
    for (const QString& n : wave::waveDeviceNames(DeviceKind::Output))
        std::printf("  %s\n", qPrintable(n));
}

} // namespace

int checkArguments(const QCommandLineParser& cli, const AudioOptions& audio, const char* program) {
    // Tested before the argument count, so --list-devices works without the positional argument.
    if (cli.isSet(audio.listDevices)) {
        listDevices();
        return 0;
    }
    if (cli.positionalArguments().size() != 1) {
        std::fprintf(stderr, "%s\n", qPrintable(cli.helpText()));
        return 2;
    }
    const QString backend = cli.value(audio.backend);
    if (backend != QLatin1String("qt") && backend != QLatin1String("wav")) {
        std::fprintf(stderr, "%s: unknown audio backend \"%s\"\n", program, qPrintable(backend));
        return 2;
    }
    // Each option is paired with the direction its name is looked up in; the pointers avoid
    // copying the options.
    for (const auto& [option, kind] : {std::pair{&audio.inputDevice, wave::DeviceKind::Input},
                                       std::pair{&audio.outputDevice, wave::DeviceKind::Output}}) {
        // A device left out is not looked up, as its value would be an empty name.
        if (!cli.isSet(*option)) continue;
        if (backend != QLatin1String("qt")) {
            std::fprintf(stderr, "%s: --%s needs the qt backend\n", program,
                         qPrintable(option->names().first()));
            return 2;
        }
        // Checked here, before any window: the control would only find out at the first talk or arrival.
        if (const QString bad = wave::checkWaveDevice(kind, cli.value(*option)); !bad.isEmpty()) {
            std::fprintf(stderr, "%s: %s\n", program, qPrintable(bad));
            return 2;
        }
    }
    // Negative, so it cannot be confused with the statuses 0 and 2 above.
    return -1;
}

wave::WaveSettings waveSettings(const QCommandLineParser& cli, const AudioOptions& audio) {
    wave::WaveSettings s;
    // For an option not given, value() returns its declared default: "qt" for the backend, an
    // empty string for the other four.
    s.backend = cli.value(audio.backend);
    s.inputFile = cli.value(audio.input);
    s.outputFile = cli.value(audio.output);
    s.inputDevice = cli.value(audio.inputDevice);
    s.outputDevice = cli.value(audio.outputDevice);
    return s;
}

} // namespace korvel::hosts
