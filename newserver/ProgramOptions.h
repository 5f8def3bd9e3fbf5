// The command-line options of roomhost: --dir, --headless, --exit-on-listen-failure, --help.
#pragma once

#include <QString>
#include <QStringList>

namespace korvel::roomhost {

struct ProgramOptions {
    QString programFolder; // empty: the folder of the executable
    bool headless = false;
    bool exitOnListenFailure = false; // headless: end with status 75 instead of trying the listen again
    bool help = false;
    QString error; // non-empty when the arguments could not be understood
};

ProgramOptions parseProgramOptions(const QStringList& arguments);
QString programUsage();

// The folder without a trailing separator, made absolute.
QString normalisedFolder(const QString& folder);

} // namespace korvel::roomhost
