// The window FrmMain under the offscreen platform: made by the class factory, its pictures and size,
// errors to the host, clicks and F9 reaching the talk action.
#include "platform/dialogs/Dialogs.h"
#include "platform/wave/WavFileWave.h"
#include "serverclient/VoiceControl.h"
#include "serverclient/widgets/FrmMain.h"
#include "serverclient/widgets/HotkeyReader.h"
#include "serverclient/widgets/TalkImage.h"
#include "tests/serverclient/ScriptedPeer.h"
#include "tests/support/GsmChunks.h"

#include <QLibrary>
#include <QSignalSpy>
#include <QtTest>

using namespace korvel::serverclient;
using serverclienttest::ScriptedPeer;

class TestServerClientWindow : public QObject {
    Q_OBJECT
private slots:
    void factoryResolvesByName();
    void layoutAndPictures();
    void hostErrors_data();
    void hostErrors();
    void clickAndHotkeyTalk_data();
    void clickAndHotkeyTalk();
    void deletedWhileWaitingForGrant();
    void deletedLaterAtAnyMoment_data();
    void deletedLaterAtAnyMoment();
};

void TestServerClientWindow::factoryResolvesByName() {
    QLibrary lib(QStringLiteral(KORVEL_BIN_DIR "/libKorvel_Palcast.so"));
    using Create = QWidget* (*)(QWidget*);
    auto create = reinterpret_cast<Create>(lib.resolve("Korvel_Palcast_CreateFrmMain"));
    QVERIFY2(create, qPrintable(lib.errorString()));
    std::unique_ptr<QWidget> w(create(nullptr));
    QVERIFY(w);
    QCOMPARE(w->metaObject()->className(), "korvel::serverclient::FrmMain");
    // A host that only knows Qt reads the control's members by name.
    QCOMPARE(w->property("ConnectServer").toString(), QString());
    QCOMPARE(w->property("CLOSINGAPPLICATION").toInt(), 0);
}

void TestServerClientWindow::layoutAndPictures() {
    FrmMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), QSize(80, 40)); // 1200 x 600 twips
    QCOMPARE(w.talk()->geometry(), QRect(0, 0, 80, 40));
    QVERIFY(!w.talk()->isEnabled());
    QVERIFY(!w.progress()->isVisible()); // width 0
    QCOMPARE(w.CLOSINGAPPLICATION(), qint16(0));
    QCOMPARE(w.wStream()->waveChunkSize, 325);

    // Border style 1 draws a frame that style 0 has not.
    const QImage idle = w.talk()->grab().toImage();
    w.talk()->setBorderStyle(1);
    const QImage talking = w.talk()->grab().toImage();
    QVERIFY(idle != talking);
    QCOMPARE(talking.pixelColor(0, 20), QColor(Qt::black));
    QVERIFY(idle.pixelColor(0, 20) != QColor(Qt::black));
}

void TestServerClientWindow::hostErrors_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    QTest::newRow("two fields") << "u#h" << 9;
    QTest::newRow("port not a number") << "u#127.0.0.1#http#1" << 13;
    QTest::newRow("port above 32767") << "u#127.0.0.1#65000#1" << 6;
}

void TestServerClientWindow::hostErrors() {
    QFETCH(QString, text);
    QFETCH(int, number);
    FrmMain w;
    korvel::ui::TestDialogs boxes;
    w.setDialogs(&boxes);
    QSignalSpy errors(&w, &FrmMain::hostError);
    QVERIFY(!w.setConnectServer(text));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toInt(), number);
    QVERIFY(!errors[0][1].toString().isEmpty());
    QVERIFY(boxes.shown.isEmpty());
    // Through the property, as a host that only knows Qt sets it.
    QVERIFY(!w.setProperty("ConnectServer", text) || errors.size() == 2);
    QCOMPARE(errors.size(), 2);
}

void TestServerClientWindow::clickAndHotkeyTalk_data() {
    QTest::addColumn<bool>("useF9");
    QTest::newRow("click") << false;
    QTest::newRow("F9") << true;
}

void TestServerClientWindow::clickAndHotkeyTalk() {
    QFETCH(bool, useF9);
    ScriptedPeer peer;
    FrmMain w;
    korvel::ui::TestDialogs boxes;
    w.setDialogs(&boxes);
    QVERIFY(w.setAudioBackend(QStringLiteral("wav")));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy changed(&w, &FrmMain::ConnectServerChanged);
    QVERIFY(w.setConnectServer(peer.connectionText()));
    QCOMPARE(changed.size(), 1);
    QVERIFY(w.talk()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.size(), 1, 5000);

    bool checkedTalking = false;
    int framesAtSecondPress = 0;
    // F9 is held until the control has acted on it: the hotkey timer polls it every 300 ms, and every
    // tick it is seen down runs the talk action once more.
    auto press = [&] {
        if (useF9) {
            QTest::keyPress(&w, Qt::Key_F9);
            QVERIFY(w.hotkeyReader()->isKeyDown(VK_F9));
        } else {
            QTest::mouseClick(w.talk(), Qt::LeftButton);
        }
    };
    auto release = [&] {
        if (useF9 && w.hotkeyReader()->isKeyDown(VK_F9)) QTest::keyRelease(&w, Qt::Key_F9);
    };
    connect(&w.control(), &VoiceControl::viewChanged, this, [&] {
        if (checkedTalking && w.control().talkBorderStyle() == 0) release();
    });
    peer.onReceive = [&] {
        if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) {
            release();
            peer.write("#TALK#");
        }
        if (peer.frames() >= 2 && !checkedTalking) {
            checkedTalking = true;
            framesAtSecondPress = peer.frames();
            QCOMPARE(w.talk()->borderStyle(), 1);
            // The level bar moves with the pressed look: 90,390 twips.
            QCOMPARE(w.progress()->pos(), QPoint(6, 26));
            press(); // the second press ends the talk
        }
    };
    press();
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.count(QStringLiteral("#USERTALK#0")), 2, 10000);
    QVERIFY(checkedTalking);
    // The second press ended the talk within a frame or two (the 30-second limit would give ~150).
    QVERIFY2(peer.frames() <= framesAtSecondPress + 3, qPrintable(QString::number(peer.frames())));
    QCOMPARE(peer.tokens.value(1), QStringLiteral("#TALKREQUEST#"));
    QCOMPARE(peer.tokens.value(2), QStringLiteral("#USERTALK#1"));
    QCOMPARE(w.talk()->borderStyle(), 0);
    QCOMPARE(w.progress()->pos(), QPoint(5, 24));
    QVERIFY(!w.hotkeyReader()->isKeyDown(VK_F9) || w.hotkeyReader()->readsGlobalState());
    QVERIFY(boxes.shown.isEmpty());
}

void TestServerClientWindow::deletedWhileWaitingForGrant() {
    ScriptedPeer peer;
    auto* w = new FrmMain;
    korvel::ui::TestDialogs boxes;
    w->setDialogs(&boxes);
    QVERIFY(w->setConnectServer(peer.connectionText()));
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.size(), 1, 5000);
    QPointer<VoiceControl> core(&w->control());
    peer.onReceive = [&] {
        // The host drops the control while its talk action waits for a grant that never comes.
        if (w && peer.tokens.last() == QLatin1String("#TALKREQUEST#")) {
            delete w;
            w = nullptr;
        }
    };
    core->talkAction();
    QVERIFY(!w);
    // The state went once the waiting action had returned.
    QTRY_VERIFY_WITH_TIMEOUT(core.isNull(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(peer.socket->state() != QAbstractSocket::ConnectedState, 5000);
}

void TestServerClientWindow::deletedLaterAtAnyMoment_data() {
    QTest::addColumn<QString>("moment");
    QTest::newRow("capture") << "capture";
    QTest::newRow("playback") << "playback";
    QTest::newRow("waiting for the grant") << "grant";
    QTest::newRow("waiting for the connection") << "connection";
}

// The host deletes the control with deleteLater() from a handler that runs inside the control's own
// capture, playback or wait; the deletion is carried out by that very wait's event loop.
void TestServerClientWindow::deletedLaterAtAnyMoment() {
    QFETCH(QString, moment);
    ScriptedPeer peer;
    QPointer<FrmMain> w = new FrmMain;
    korvel::ui::TestDialogs boxes;
    w->setDialogs(&boxes);
    QVERIFY(w->setAudioBackend(QStringLiteral("wav"))); // a microphone that hears silence, in real time
    QPointer<VoiceControl> core(&w->control());
    bool reached = false;
    if (moment == QLatin1String("connection")) {
        // The test's server sees the connection while the control still waits in its ConnectServer.
        connect(&peer.server, &QTcpServer::newConnection, this, [&] {
            reached = core && core->busy();
            if (w) w->deleteLater();
        });
        w->setConnectServer(peer.connectionText());
    } else {
        QVERIFY(w->setConnectServer(peer.connectionText()));
        QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.size(), 1, 5000);
        peer.onReceive = [&] {
            if (!w || reached) return;
            if (moment == QLatin1String("grant") && peer.tokens.last() == QLatin1String("#TALKREQUEST#")) {
                reached = true;
                w->deleteLater();
            }
            if (moment == QLatin1String("capture")) {
                if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) peer.write("#TALK#");
                if (peer.frames() >= 1) {
                    reached = core->wStream().RecDeviceFree == korvel::audio::VB_FALSE;
                    w->deleteLater();
                }
            }
        };
        if (moment == QLatin1String("playback")) {
            peer.write(korvel::testsupport::gsmChunkBytes(10, 5));
            QTimer::singleShot(500, this, [&] {
                reached = core->wStream().PlayDeviceFree == korvel::audio::VB_FALSE;
                w->deleteLater();
            });
        } else {
            QTimer::singleShot(0, core, [&] { core->talkAction(); });
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 5000);
    QVERIFY(reached);
    // The state went once the running call had returned, and the connection with it.
    QTRY_VERIFY_WITH_TIMEOUT(core.isNull(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!peer.socket || peer.socket->state() != QAbstractSocket::ConnectedState, 5000);
}

QTEST_MAIN(TestServerClientWindow)
#include "tst_serverclient_window.moc"
