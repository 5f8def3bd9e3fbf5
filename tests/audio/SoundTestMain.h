// The main of a test that opens sound devices through Qt Multimedia.
#pragma once

#include "platform/wave/EndProcess.h"

#include <QCoreApplication>
#include <QtTest>

// As QTEST_GUILESS_MAIN, but the process ends as the programs end (korvel::wave::endProcess), so that Qt
// Multimedia's teardown after main cannot fail a test that passed.
#define KORVEL_SOUND_TEST_MAIN(TestObject)                                                                   \
    int main(int argc, char** argv) {                                                                        \
        int status = 0;                                                                                      \
        {                                                                                                    \
            QCoreApplication app(argc, argv);                                                                \
            app.setAttribute(Qt::AA_Use96Dpi, true);                                                         \
            TestObject tc;                                                                                   \
            QTEST_SET_MAIN_SOURCE_PATH                                                                       \
            status = QTest::qExec(&tc, argc, argv);                                                          \
        }                                                                                                    \
        korvel::wave::endProcess(status);                                                                    \
    }
