// The widget chat as a host creates it through the C entry point, under the offscreen platform.
#include "client/widgets/PalcastEntry.h"
#include "client/widgets/TalkImage.h"
#include "client/widgets/chat.h"
#include "tests/client/PalcastTestSupport.h"
#include "tests/support/GsmChunks.h"

#include <QApplication>
#include <QTemporaryDir>

using namespace korvel::palcast;
using namespace korvel::palcast::testing;

class TestPalcastWidget : public QObject {
    Q_OBJECT
private slots:
    void createdThroughEntryPoint();
    void badSettingsCreateNothing();
    void deletedAtAnyMoment_data();
    void deletedAtAnyMoment();
};

void TestPalcastWidget::createdThroughEntryPoint() {
    QTemporaryDir tmp;
    Directory dir;
    QVERIFY(dir.create(QStringLiteral("sqlite"), tmp.path()));
    RelayStandIn relay;
    QVERIFY(relay.listen());
    const QByteArray settings = "relayport=" + QByteArray::number(relay.port()) +
                                "\nbackend=none\nconnection=" + dir.text.toUtf8() + "\n";
    char why[256] = {};
    QWidget host;
    std::unique_ptr<QWidget> created(palcast_create_chat(&host, settings.constData(), why, int(sizeof why)));
    auto* control = qobject_cast<chat*>(created.get());
    QVERIFY2(control, why);
    QCOMPARE(control->size(), QSize(82, 40)); // 1230 x 600 twips
    QVERIFY(control->talk().isEnabled());
    QCOMPARE(control->talk().borderStyle(), 0);
    QCOMPARE(control->CLOSINGAPPLICATION(), korvel::audio::VB_FALSE);
    QVERIFY(control->wStream());
    QCOMPARE(control->wStream()->waveChunkSize, 325);

    QSignalSpy errors(control, &chat::hostError);
    QSignalSpy changed(control, &chat::UpdateIntervalChanged);
    QVERIFY(control->setProperty("UpdateInterval", QStringLiteral(" wang % 9 ")));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(control->property("UpdateInterval").toString(), QString());
    QCOMPARE(dir.lastRow().value(0).toString(), QStringLiteral("wang"));
    control->setUpdateInterval(QStringLiteral("no room"));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(dir.rows(), 1);

    // The relay hangs up: the picture is disabled.
    QTRY_COMPARE(int(relay.peers.size()), 1);
    relay.peers[0]->disconnectFromHost();
    QTRY_VERIFY(!control->talk().isEnabled());
}

void TestPalcastWidget::badSettingsCreateNothing() {
    char why[64] = {};
    QVERIFY(!palcast_create_chat(nullptr, "relayport=none", why, int(sizeof why)));
    QVERIFY(QByteArray(why).startsWith("settings line 1"));
}

void TestPalcastWidget::deletedAtAnyMoment_data() {
    QTest::addColumn<QString>("moment");
    QTest::newRow("capture") << "capture";
    QTest::newRow("playback") << "playback";
    QTest::newRow("waiting for the relay") << "waiting";
}

// The host deletes the control with deleteLater() from a handler that runs inside the control's own
// capture, playback or connection wait; the deletion is carried out by that very wait's event loop.
void TestPalcastWidget::deletedAtAnyMoment() {
    QFETCH(QString, moment);
    RelayStandIn relay;
    QVERIFY(relay.listen());
    ChatSettings settings;
    settings.relayPort = relay.port();
    settings.wave.backend = QStringLiteral("wav"); // a microphone that hears silence, in real time
    korvel::ui::TestDialogs boxes;
    DirectoryRegistry registry;
    QPointer<chat> control = new chat(settings, nullptr, &boxes, &registry);
    QPointer<ChatSession> session = &control->session();
    QTRY_COMPARE(int(relay.peers.size()), 1);
    QTcpSocket* peer = relay.peers[0].get();
    bool reached = false;
    if (moment == QLatin1String("capture")) {
        connect(peer, &QTcpSocket::readyRead, this, [&] {
            if (reached || peer->bytesAvailable() < 325) return;
            reached = control->wStream()->RecDeviceFree == korvel::audio::VB_FALSE;
            control->deleteLater();
        });
        QTimer::singleShot(0, control, [&] { control->session().talkAction(); });
    } else if (moment == QLatin1String("playback")) {
        peer->write(korvel::testsupport::gsmChunkBytes(10, 5));
        QTimer::singleShot(500, this, [&] {
            reached = control->wStream()->PlayDeviceFree == korvel::audio::VB_FALSE;
            control->deleteLater();
        });
    } else {
        // The relay fails the connection; the control opens another one and waits for it.
        connect(&relay.server, &QTcpServer::newConnection, this, [&] {
            reached = control && control->session().tcpsocket().at(2) != nullptr;
            if (control) control->deleteLater();
        });
        resetPeer(peer);
    }
    QTRY_VERIFY_WITH_TIMEOUT(control.isNull(), 5000);
    QVERIFY(reached);
    // The session went once its running call had returned, and its connections with it.
    QTRY_VERIFY_WITH_TIMEOUT(session.isNull(), 5000);
    for (const auto& p : relay.peers)
        QTRY_VERIFY_WITH_TIMEOUT(p->state() != QAbstractSocket::ConnectedState, 5000);
}

QTEST_MAIN(TestPalcastWidget)
#include "tst_palcast_widget.moc"
