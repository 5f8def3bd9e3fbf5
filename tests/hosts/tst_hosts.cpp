// The host programs without a display: --help works, everything else says in one line that a display is
// needed (naming xvfb-run) and ends with status 2 instead of aborting in Qt.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

class TestHosts : public QObject {
    Q_OBJECT
private slots:
    void withoutDisplay_data();
    void withoutDisplay();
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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
        env.remove(QString::fromLatin1(name));
    if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KORVEL_BIN_DIR "/") + program, arguments);
    QVERIFY2(p.waitForFinished(15000), qPrintable(program));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit); // an abort is a crash exit
    QCOMPARE(p.exitCode(), status);
    const QString& shown = status == 0 ? out : err;
    QVERIFY2(shown.contains(expected), qPrintable(out + err));
    if (expected == QLatin1String("xvfb-run")) {
        // One line, naming the program.
        QCOMPARE(err.count(u'\n'), 1);
        QVERIFY(err.startsWith(program + QLatin1Char(':')));
    }
}

QTEST_GUILESS_MAIN(TestHosts)
#include "tst_hosts.moc"
