// The command line both host programs share.
#include "hosts/common/HostCommandLine.h"

#include <cstdio>

namespace korvel::hosts {

bool acceptArguments(const QCommandLineParser& cli, const AudioOptions& audio, const char* program) {
    if (cli.positionalArguments().size() != 1) {
        std::fprintf(stderr, "%s\n", qPrintable(cli.helpText()));
        return false;
    }
    const QString backend = cli.value(audio.backend);
    if (backend != QLatin1String("qt") && backend != QLatin1String("wav")) {
        std::fprintf(stderr, "%s: unknown audio backend \"%s\"\n", program, qPrintable(backend));
        return false;
    }
    return true;
}

} // namespace korvel::hosts
