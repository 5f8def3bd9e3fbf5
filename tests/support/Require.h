// Skips a test whose tool or service is missing, except where the test command asks for every case to run
// (KORVEL_TEST_STRICT=1): there a missing prerequisite is a failure, so a green run means every case ran.
#pragma once

#include <QTest>
#include <QtGlobal>

namespace korvel::testsupport {

inline bool strictPrerequisites() {
    return qEnvironmentVariableIntValue("KORVEL_TEST_STRICT") != 0;
}

} // namespace korvel::testsupport

// For prerequisites only (a program, a server, a setting the test command provides); a skip that is part of
// the test's design (a case that runs once of several rows, root ignoring file modes) stays QSKIP.
#define KORVEL_REQUIRE(condition, why)                                                                       \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            if (::korvel::testsupport::strictPrerequisites())                                                \
                QFAIL(qPrintable(QStringLiteral("missing prerequisite: ") + (why)));                         \
            QSKIP(qPrintable(QString(why)));                                                                 \
        }                                                                                                    \
    } while (false)
