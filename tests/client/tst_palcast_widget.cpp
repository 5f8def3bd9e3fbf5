// The widget chat as a host creates it through the C entry point, under the offscreen platform.
#include "client/widgets/PalcastEntry.h"
#include "client/widgets/TalkImage.h"
#include "client/widgets/chat.h"
#include "tests/client/PalcastTestSupport.h"

#include <QApplication>
#include <QTemporaryDir>

using namespace korvel::palcast;
using namespace korvel::palcast::testing;

class TestPalcastWidget : public QObject {
    Q_OBJECT
private slots:
    void createdThroughEntryPoint();
    void badSettingsCreateNothing();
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

QTEST_MAIN(TestPalcastWidget)
#include "tst_palcast_widget.moc"
