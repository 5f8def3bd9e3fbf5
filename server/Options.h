// The command line of voice: --dir, --headless, --port, --exit-on-listen-failure, --help.
#pragma once

#include <QString>
#include <QStringList>

namespace korvel::voice {

struct Options {
    QString programFolder; // empty: the folder of the executable
    bool headless = false;
    int port = 701;
    // A listener that cannot be had ends the program (status 75) instead of being tried again.
    bool exitOnListenFailure = false;
    bool help = false;
    QString error; // not empty when the command line was wrong
};

Options parseOptions(const QStringList& arguments);
QString helpText();

} // namespace korvel::voice
