// The command line both host programs share: one positional argument, the audio backend and the devices.
#pragma once

#include "platform/wave/WaveBackend.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>

namespace korvel::hosts {

struct AudioOptions {
    QCommandLineOption backend{QStringLiteral("audio"), QStringLiteral("Audio backend: qt (default) or wav."),
                               QStringLiteral("backend"), QStringLiteral("qt")};
    QCommandLineOption input{QStringLiteral("input"), QStringLiteral("wav: the WAV file used as microphone."),
                             QStringLiteral("file")};
    QCommandLineOption output{QStringLiteral("output"), QStringLiteral("wav: the WAV file playback goes to."),
                              QStringLiteral("file")};
    QCommandLineOption inputDevice{QStringLiteral("input-device"),
                                   QStringLiteral("qt: the microphone by name (default: the system's)."),
                                   QStringLiteral("name")};
    QCommandLineOption outputDevice{QStringLiteral("output-device"),
                                    QStringLiteral("qt: the speaker by name (default: the system's)."),
                                    QStringLiteral("name")};
    QCommandLineOption listDevices{QStringLiteral("list-devices"),
                                   QStringLiteral("List the microphones and speakers by name and end.")};

    QList<QCommandLineOption> all() const {
        return {backend, input, output, inputDevice, outputDevice, listDevices};
    }
};

// After cli.process: -1 to go on, otherwise the status to end with. 0 after --list-devices (the list on
// stdout); 2, with the reason on stderr, unless there is exactly one positional argument, the backend is
// one that exists and each device named is one the system has. program names the host in the messages.
int checkArguments(const QCommandLineParser& cli, const AudioOptions& audio, const char* program);

// The backend, files and devices the command line chose.
wave::WaveSettings waveSettings(const QCommandLineParser& cli, const AudioOptions& audio);

} // namespace korvel::hosts
