// The command line both host programs share: one positional argument and the audio backend choice.
#pragma once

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

    QList<QCommandLineOption> all() const { return {backend, input, output}; }
};

// After cli.process: false, with the reason on stderr, unless there is exactly one positional argument
// and the backend is one that exists. program names the host in the messages.
bool acceptArguments(const QCommandLineParser& cli, const AudioOptions& audio, const char* program);

} // namespace korvel::hosts
