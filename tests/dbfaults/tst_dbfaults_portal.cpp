// The real roomhost while its catalogue file is removed, replaced or destroyed under it: every page
// request is still answered, and the program keeps running and ends cleanly.
#include "../newserver/CatalogueFixture.h"
#include "tests/support/Require.h"

#include "platform/text/CodePage.h"
#include "tests/support/ServerProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace {

// Encodes an expected text to the bytes the pages carry, so that it can be searched for in a raw
// answer.
QByteArray gbk(const QString& text) {
    return korvel::text::encode(text);
}

} // namespace

// Each row of the one test runs against its own roomhost process in its own folder, reached only
// from outside: over HTTP, through the catalogue file and by a signal. Damage done to one
// catalogue therefore cannot reach the next row.
class TestDbFaultsPortal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void catalogueGoesAway_data();
    void catalogueGoesAway();

private:
    // The whole answer to one GET; empty when nothing came within the time.
    QByteArray get(const QString& target);
    QString catalogue() const { return m_dir->path() + QStringLiteral("/DataBase/Web.mdb"); }

    QString m_program;
    // Held by pointer so that init() can make a fresh folder for each row and cleanup() can delete
    // it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_roomhost;
    int m_webPort = 0;
};

void TestDbFaultsPortal::initTestCase() {
    m_program = QStringLiteral(KORVEL_BIN_DIR "/roomhost");
    KORVEL_REQUIRE(QFile::exists(m_program), "roomhost is not built");
}

void TestDbFaultsPortal::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    const QString d = m_dir->path();
    korvel::testsupport::RoomhostPorts ports;
    const QString prepared = korvel::testsupport::prepareRoomhostFolder(d, {}, &ports);
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    m_webPort = ports.web;
    // The test looks for 房间1 and for a link to id=2, which these two entries supply.
    const QString error = korvel::test::makeCatalogue(catalogue(), {{1, 40}, {2, 50}});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (const char* page : {"room.htm", "main.htm", "index.htm"})
        QVERIFY(QFile::copy(QStringLiteral(KORVEL_SOURCE_DIR "/webroot/") + QLatin1String(page),
                            d + QStringLiteral("/Web/") + QLatin1String(page)));
    // Merged, so that the message of a failed start below shows error output as well.
    m_roomhost.setProcessChannelMode(QProcess::MergedChannels);
    m_roomhost.start(m_program, {QStringLiteral("--dir"), d, QStringLiteral("--headless")});
    QVERIFY(m_roomhost.waitForStarted(5000));
    // A started process is not yet a listening one; without this wait the first request could be
    // refused.
    QVERIFY2(korvel::testsupport::waitListening(m_roomhost, m_webPort), m_roomhost.readAll().constData());
}

void TestDbFaultsPortal::cleanup() {
    // The process goes before the folder it works in.
    korvel::testsupport::terminate(m_roomhost);
    m_dir.reset();
}

QByteArray TestDbFaultsPortal::get(const QString& target) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_webPort));
    if (!s.waitForConnected(5000)) return {};
    s.write("GET " + target.toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    QElapsedTimer t;
    t.start();
    // The end of an answer is the server closing the connection, so no length is parsed. The 5 s
    // limit keeps a connection left open from holding up the test, and the waits of 100 ms let
    // both conditions be checked again.
    while (t.elapsed() < 5000 && s.state() == QAbstractSocket::ConnectedState) {
        s.waitForReadyRead(100);
        answer += s.readAll();
    }
    // Picks up bytes that arrived together with the close, after which the loop no longer runs.
    answer += s.readAll();
    return answer;
}

void TestDbFaultsPortal::catalogueGoesAway_data() {
    QTest::addColumn<QString>("fault");
    // Whether the pages still show the rooms: a removed or renamed-over file stays readable through the
    // handle roomhost holds; a file emptied or overwritten in place fails the page's queries.
    QTest::addColumn<bool>("roomsShown");
    QTest::newRow("unlinked") << "unlink" << true;
    QTest::newRow("replaced by another catalogue") << "replace" << true;
    QTest::newRow("replaced by garbage") << "replace garbage" << true;
    QTest::newRow("truncated in place") << "truncate" << false;
    QTest::newRow("overwritten in place with garbage") << "overwrite" << false;
}

void TestDbFaultsPortal::catalogueGoesAway() {
    QFETCH(QString, fault);
    QFETCH(bool, roomsShown);
    const QByteArray roomName = gbk(QStringLiteral("房间1"));
    const QByteArray empty = gbk(QStringLiteral("该类型目前暂无房间"));
    // These requests show that the pages work before the fault, so that a later difference comes
    // from the fault alone.
    QByteArray page = get(QStringLiteral("/main.htm?id=1"));
    QVERIFY2(page.startsWith("HTTP/1.1 200 OK\r\n"), page.left(200).constData());
    QVERIFY(page.contains(roomName));
    page = get(QStringLiteral("/room.htm?id=1"));
    QVERIFY(page.contains("main.htm?id=2"));

    const QString path = catalogue();
    // Kept in the same temporary folder, because rename() works only within one file system.
    const QString other = m_dir->path() + QStringLiteral("/other.mdb");
    if (fault == QLatin1String("unlink")) {
        QVERIFY(::unlink(QFile::encodeName(path).constData()) == 0);
    } else if (fault == QLatin1String("replace")) {
        // The new catalogue has entry 7 and neither 1 nor 2, so pages that go on showing 房间1 still
        // read the old file.
        QVERIFY(korvel::test::makeCatalogue(other, {{7, 10}}).isEmpty());
        // The name now leads to another file, while the old one lives on for as long as a process
        // has it open.
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (fault == QLatin1String("replace garbage")) {
        QFile f(other);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
        f.close();
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else {
        QFile f(path);
        // Truncate empties the very file roomhost has open instead of putting a new one under the
        // name. The truncate row stops at 0 bytes; the overwrite row goes on to fill in 64 KiB.
        QVERIFY(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
        if (fault == QLatin1String("overwrite")) f.write(QByteArray(64 * 1024, char(0xA5)));
        f.close();
    }

    // Many pages, both templates and a plain file, after the fault.
    const int rounds = 40;
    for (int i = 0; i < rounds; ++i) {
        const QByteArray main = get(QStringLiteral("/main.htm?id=1"));
        QVERIFY2(main.startsWith("HTTP/1.1 200 OK\r\n"), qPrintable(QStringLiteral("round %1").arg(i)));
        // The closing tag shows that the page was sent to its end even when its queries fail.
        QVERIFY(main.contains("</html>"));
        QCOMPARE(main.contains(roomName), roomsShown);
        const QByteArray list = get(QStringLiteral("/room.htm?id=1"));
        QVERIFY(list.startsWith("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(list.contains("main.htm?id=2"), roomsShown);
        // The notice that there are no rooms must appear exactly when the rooms do not: with the
        // file truncated, the link to id=2 is gone and this text stands in the list.
        QCOMPARE(list.contains(empty), !roomsShown);
        QVERIFY(get(QStringLiteral("/index.htm")).startsWith("HTTP/1.1 200 OK\r\n"));
    }
    QCOMPARE(m_roomhost.state(), QProcess::Running);
    ::kill(pid_t(m_roomhost.processId()), SIGTERM);
    QVERIFY(m_roomhost.waitForFinished(20000));
    // A process killed by a signal it does not handle counts as a crash exit, so this and code 0
    // show that roomhost caught SIGTERM and ended by itself.
    QCOMPARE(m_roomhost.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_roomhost.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestDbFaultsPortal)
#include "tst_dbfaults_portal.moc"
