// The Qt boxes: exact texts, the asked buttons, and the answer of the button pressed.
#include "platform/ui/QtDialogs.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

using namespace korvel::ui;

namespace {

// Acts on the modal box once it shows; the bounded retries keep a missing box from hanging the test.
void whenModal(std::function<void(QWidget*)> act, int tries = 200) {
    QTimer::singleShot(10, qApp, [act, tries] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            act(w);
        } else if (tries > 0) {
            whenModal(act, tries - 1);
        }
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
};

QTEST_MAIN(TestQtDialogs)
#include "tst_qtdialogs.moc"
