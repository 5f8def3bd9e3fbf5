// The host programs as a user starts them. Without a display: --help works, everything else says in one
// line that a display is needed (naming xvfb-run) and ends with status 2 instead of aborting in Qt. Sound
// devices by name, on the test command's private PulseAudio server with a sink and a source of the test's
// own: listed, a wrong name refused with the list of names before any window, a right one taken.
#include "tests/sound/SoundSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run {
    int status = -1;
    QString out, err;
};

// Without a display, so that a run that gets past its arguments ends at the display check.
Run runHost(const QString& program, const QStringList& arguments, const QString& display = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
        env.remove(QString::fromLatin1(name));
    if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KORVEL_BIN_DIR "/") + program, arguments);
    Run r;
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished(2000);
        return r;
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    // An abort is a crash exit.
    if (p.exitStatus() == QProcess::NormalExit) r.status = p.exitCode();
    return r;
}

QString connectionText(const QString& program) {
    return program == QLatin1String("palcast_host") ? QStringLiteral("zhang%1")
                                                    : QStringLiteral("zhang#127.0.0.1#7010#1");
}

} // namespace

class TestHosts : public QObject {
    Q_OBJECT
private slots:
    void withoutDisplay_data();
    void withoutDisplay();
    void devices_data();
    void devices();
    void pushToTalkKey_data();
    void pushToTalkKey();
    void cleanupTestCase();

private:
    QString xDisplay(QString* why); // a private Xvfb, started once
    QProcess m_xvfb;
    QString m_display;
};

void TestHosts::withoutDisplay_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display"); // empty: no DISPLAY at all; otherwise one no server answers on
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected"); // on stdout for help, on stderr otherwise
    for (const QString& program : {QStringLiteral("korvel_palcast_host"), QStringLiteral("palcast_host")}) {
        const QString text = program == QLatin1String("palcast_host")
                                 ? QStringLiteral("zhang%1")
                                 : QStringLiteral("zhang#127.0.0.1#7010#1");
        const QByteArray p = program.toUtf8();
        QTest::newRow(p + " --help") << program << QStringList{QStringLiteral("--help")} << QString() << 0
                                     << QStringLiteral("Usage:");
        QTest::newRow(p + " no DISPLAY")
            << program << QStringList{text} << QString() << 2 << QStringLiteral("xvfb-run");
        QTest::newRow(p + " dead DISPLAY")
            << program << QStringList{text} << QStringLiteral(":93") << 2 << QStringLiteral("xvfb-run");
        QTest::newRow(p + " usage error")
            << program << QStringList{} << QString() << 2 << QStringLiteral("Usage:");
    }
}

void TestHosts::withoutDisplay() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, display);
    QFETCH(int, status);
    QFETCH(QString, expected);
    const Run r = runHost(program, arguments, display);
    QCOMPARE(r.status, status);
    const QString& shown = status == 0 ? r.out : r.err;
    QVERIFY2(shown.contains(expected), qPrintable(r.out + r.err));
    if (expected == QLatin1String("xvfb-run")) {
        // One line, naming the program.
        QCOMPARE(r.err.count(u'\n'), 1);
        QVERIFY(r.err.startsWith(program + QLatin1Char(':')));
    }
}

// %S and %M stand for the test's own sink and source.
void TestHosts::devices_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("expected"); // on stdout for status 0, on stderr otherwise
    for (const QString& program : {QStringLiteral("korvel_palcast_host"), QStringLiteral("palcast_host")}) {
        const QByteArray p = program.toUtf8();
        const QString text = connectionText(program);
        QTest::newRow(p + " list") << program << QStringList{QStringLiteral("--list-devices")} << 0
                                   << QStringList{QStringLiteral("microphones"), QStringLiteral("\n  %M\n"),
                                                  QStringLiteral("speakers"), QStringLiteral("\n  %S\n")};
        QTest::newRow(p + " unknown speaker")
            << program
            << QStringList{QStringLiteral("--output-device"), QStringLiteral("no-such-speaker"), text} << 2
            << QStringList{program +
                               QStringLiteral(": no output device named \"no-such-speaker\"; the output "
                                              "devices are: "),
                           QStringLiteral("%S")};
        QTest::newRow(p + " unknown microphone")
            << program << QStringList{QStringLiteral("--input-device"), QStringLiteral("no-such-mic"), text}
            << 2
            << QStringList{program + QStringLiteral(": no input device named \"no-such-mic\"; the input "
                                                    "devices are: "),
                           QStringLiteral("%M")};
        QTest::newRow(p + " device on wav")
            << program
            << QStringList{QStringLiteral("--audio"), QStringLiteral("wav"),
                           QStringLiteral("--output-device"), QStringLiteral("%S"), text}
            << 2 << QStringList{program + QStringLiteral(": --output-device needs the qt backend")};
        // Taken: the run goes on to the windows, and ends there for want of a display.
        QTest::newRow(p + " both by name")
            << program
            << QStringList{QStringLiteral("--input-device"), QStringLiteral("%M"),
                           QStringLiteral("--output-device"), QStringLiteral("%S"), text}
            << 2 << QStringList{QStringLiteral("xvfb-run")};
    }
}

void TestHosts::devices() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, expected);
    QString why;
    KORVEL_REQUIRE(sound::pulseReady(&why), why);
    sound::Modules modules;
    const QString sink = sound::uniqueName("host_speaker"), source = sound::uniqueName("host_mic");
    QTemporaryDir dir;
    QVERIFY(modules.nullSink(sink));
    QVERIFY(modules.pipeSource(source, dir.filePath(QStringLiteral("mic.fifo"))));
    const auto fill = [&](QString s) {
        return s.replace(QLatin1String("%S"), sink).replace(QLatin1String("%M"), source);
    };
    for (QString& a : arguments)
        a = fill(a);
    const Run r = runHost(program, arguments);
    QCOMPARE(r.status, status);
    const QString& shown = status == 0 ? r.out : r.err;
    for (const QString& e : expected)
        QVERIFY2(shown.contains(fill(e)), qPrintable(fill(e) + QStringLiteral(" not in:\n") + r.out + r.err));
}

QString TestHosts::xDisplay(QString* why) {
    if (!m_display.isEmpty()) return m_display;
    for (const char* tool : {"Xvfb", "xdotool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            *why = QStringLiteral("%1 is missing (packages xvfb, xdotool)").arg(QLatin1String(tool));
            return {};
        }
    // Xvfb picks a free display itself and writes its number.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("640x480x24")});
    QElapsedTimer t;
    t.start();
    QByteArray out;
    while (t.elapsed() < 10000 && !out.contains('\n') && m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.waitForReadyRead(200);
        out += m_xvfb.readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        *why = QStringLiteral("Xvfb did not start: ") + QString::fromUtf8(m_xvfb.readAllStandardError());
        return {};
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    return m_display;
}

void TestHosts::cleanupTestCase() {
    if (m_xvfb.state() == QProcess::NotRunning) return;
    m_xvfb.terminate();
    if (!m_xvfb.waitForFinished(5000)) m_xvfb.kill();
}

// F9 held on the X keyboard while no window of the control's program has the focus: read on X11 by both
// controls; on a platform without the display's keyboard (offscreen, as on Wayland) only the focused
// window's keys count, so the same press is not seen.
void TestHosts::pushToTalkKey_data() {
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("expected");
    for (const char* probe : {"korvel", "palcast"}) {
        QTest::addRow("%s xcb", probe) << probe << "xcb"
                                       << "reach=global held=1 released=0";
        QTest::addRow("%s offscreen", probe) << probe << "offscreen"
                                             << "reach=focus held=0 released=0";
    }
}

void TestHosts::pushToTalkKey() {
    QFETCH(QString, probe);
    QFETCH(QString, platform);
    QFETCH(QString, expected);
    QString why;
    const QString display = xDisplay(&why);
    KORVEL_REQUIRE(!display.isEmpty(), why);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // Qt's xcb platform has libxkbcommon-x11 strndup names that are not terminated within the length, which
    // is allowed but what ASan's strict string checks (scripts/asan-test.sh) report.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KORVEL_TEST_DIR "/f9_probe_") + probe);
    QVERIFY(p.waitForFinished(15000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, qPrintable(err));
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), expected);
}

QTEST_GUILESS_MAIN(TestHosts)
#include "tst_hosts.moc"
