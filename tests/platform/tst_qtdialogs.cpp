// The Qt boxes: exact texts, the asked buttons, the answer of the button pressed, the window they belong
// to, and room for their caption.
#include "platform/ui/QtDialogs.h"
#include "tests/support/ModalBox.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>

using namespace korvel::ui;
using korvel::testsupport::whenModal;

namespace {

struct SeenBox {
    QPointer<QWidget> parent;
    QWindow* transientParent = nullptr;
    bool modal = false;
    int width = 0;
    QString title;
};

// Records where the box is and closes it.
void recordAndClose(SeenBox* seen) {
    whenModal([seen](QWidget* w) {
        seen->parent = w->parentWidget();
        seen->transientParent = w->windowHandle() ? w->windowHandle()->transientParent() : nullptr;
        seen->modal = w->isModal();
        seen->width = w->width();
        seen->title = w->windowTitle();
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
}

} // namespace

Q_DECLARE_METATYPE(Buttons)
Q_DECLARE_METATYPE(Answer)

class TestQtDialogs : public QObject {
    Q_OBJECT
private slots:
    void messageBox_data() {
        QTest::addColumn<Buttons>("buttons");
        QTest::addColumn<int>("press"); // QMessageBox::StandardButton, or 0 for Escape
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<int>("shown"); // buttons the box offers
        QTest::newRow("ok") << Buttons::Ok << int(QMessageBox::Ok) << Answer::Ok << int(QMessageBox::Ok);
        QTest::newRow("ok escape") << Buttons::Ok << 0 << Answer::Ok << int(QMessageBox::Ok);
        const int okCancel = QMessageBox::Ok | QMessageBox::Cancel;
        QTest::newRow("ok of ok/cancel")
            << Buttons::OkCancel << int(QMessageBox::Ok) << Answer::Ok << okCancel;
        QTest::newRow("cancel") << Buttons::OkCancel << int(QMessageBox::Cancel) << Answer::Cancel
                                << okCancel;
        QTest::newRow("cancel escape") << Buttons::OkCancel << 0 << Answer::Cancel << okCancel;
        const int yesNo = QMessageBox::Yes | QMessageBox::No;
        QTest::newRow("yes") << Buttons::YesNo << int(QMessageBox::Yes) << Answer::Yes << yesNo;
        QTest::newRow("no") << Buttons::YesNo << int(QMessageBox::No) << Answer::No << yesNo;
        QTest::newRow("no escape") << Buttons::YesNo << 0 << Answer::No << yesNo;
    }
    void messageBox() {
        QFETCH(Buttons, buttons);
        QFETCH(int, press);
        QFETCH(Answer, answer);
        QFETCH(int, shown);
        const QString text = QStringLiteral("确定要退出吗？ <b>not bold</b>");
        const QString title = QStringLiteral("提示");
        QString seenText;
        QString seenTitle;
        int seenButtons = -1;
        whenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box) return;
            seenText = box->text();
            seenTitle = box->windowTitle();
            seenButtons = int(box->standardButtons());
            if (press == 0)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(QMessageBox::StandardButton(press))->click();
        });
        QtDialogs dialogs;
        QCOMPARE(dialogs.messageBox(text, title, buttons, Icon::Question), answer);
        QCOMPARE(seenText, text);
        QCOMPARE(seenTitle, title);
        QCOMPARE(seenButtons, shown);
    }

    void inputBox_data() {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ok") << true << QStringLiteral("张三");
        QTest::newRow("cancel") << false << QString();
    }
    void inputBox() {
        QFETCH(bool, accept);
        QFETCH(QString, expected);
        QString seenInitial;
        whenModal([&](QWidget* w) {
            auto* dialog = qobject_cast<QInputDialog*>(w);
            if (!dialog) return;
            seenInitial = dialog->textValue();
            dialog->setTextValue(QStringLiteral("张三"));
            if (accept)
                dialog->accept();
            else
                dialog->reject();
        });
        QtDialogs dialogs;
        QCOMPARE(
            dialogs.inputBox(QStringLiteral("请输入用户名"), QStringLiteral("登录"), QStringLiteral("guest")),
            expected);
        QCOMPARE(seenInitial, QStringLiteral("guest"));
    }

    // A box belongs to the window that shows it, also when a widget inside that window asks: it is modal
    // and transient for that window, so the window manager stacks it above the window even when the window
    // is kept above all others.
    void boxesBelongToTheirWindow_data() {
        QTest::addColumn<bool>("input");
        QTest::addColumn<bool>("askFromChild");
        QTest::newRow("message from the window") << false << false;
        QTest::newRow("message from a child") << false << true;
        QTest::newRow("input from the window") << true << false;
        QTest::newRow("input from a child") << true << true;
    }
    void boxesBelongToTheirWindow() {
        QFETCH(bool, input);
        QFETCH(bool, askFromChild);
        QWidget other; // the program's fallback window
        QWidget topmost(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        auto* child = new QWidget(&topmost);
        topmost.resize(300, 200);
        other.show();
        topmost.show();
        QVERIFY(QTest::qWaitForWindowExposed(&topmost));
        QtDialogs dialogs(&other);
        QObject* asking = askFromChild ? static_cast<QObject*>(child) : &topmost;
        SeenBox seen;
        recordAndClose(&seen);
        if (input)
            dialogs.inputBoxFor(asking, QStringLiteral("请输入广播内容："), QStringLiteral("广播"), {});
        else
            dialogs.messageBoxFor(asking, QStringLiteral("确认退出系统？"), QStringLiteral("提示"),
                                  Buttons::OkCancel, Icon::Question);
        QCOMPARE(seen.parent.data(), &topmost);
        QCOMPARE(seen.transientParent, topmost.windowHandle());
        QVERIFY(seen.modal);

        // Without a window of their own, boxes go to the program's window.
        SeenBox fallback;
        recordAndClose(&fallback);
        dialogs.messageBox(QStringLiteral("hi"), QStringLiteral("提示"), Buttons::Ok, Icon::None);
        QCOMPARE(fallback.parent.data(), &other);
    }

    // A short text must not make a box too narrow for its caption: the window manager cuts a caption that
    // does not fit beside the title bar's icon and buttons to "··".
    void wideEnoughForTheCaption_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("input");
        QTest::newRow("提示") << QStringLiteral("提示") << false;
        QTest::newRow("服务器消息") << QStringLiteral("服务器消息") << false;
        QTest::newRow("群发消息") << QStringLiteral("群发消息") << false;
        QTest::newRow("广播 input") << QStringLiteral("广播") << true;
        QTest::newRow("long caption") << QStringLiteral("Korvel网络语音聊天系统-房间设置") << false;
    }
    void wideEnoughForTheCaption() {
        QFETCH(QString, title);
        QFETCH(bool, input);
        QtDialogs dialogs;
        SeenBox seen;
        recordAndClose(&seen);
        if (input)
            dialogs.inputBox(QStringLiteral("?"), title, {});
        else
            dialogs.messageBox(QStringLiteral("hi"), title, Buttons::Ok, Icon::None);
        QCOMPARE(seen.title, title);
        QFont bold = QApplication::font();
        bold.setBold(true);
        const QFontMetrics fm(bold);
        // The caption, and a window icon and three buttons at least about a line wide each.
        QVERIFY2(seen.width >= fm.horizontalAdvance(title) + 4 * fm.height(),
                 qPrintable(QStringLiteral("%1 wide for a caption of %2 pixels, lines of %3")
                                .arg(seen.width)
                                .arg(fm.horizontalAdvance(title))
                                .arg(fm.height())));
    }
};

QTEST_MAIN(TestQtDialogs)
#include "tst_qtdialogs.moc"
