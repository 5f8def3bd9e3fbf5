// Message and input boxes shown as Qt windows.
#include "platform/ui/QtDialogs.h"

#include <QFontMetrics>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QShowEvent>

namespace korvel::ui {

namespace {

QMessageBox::Icon toQt(Icon icon) {
    switch (icon) {
    case Icon::Information:
        return QMessageBox::Information;
    case Icon::Warning:
        return QMessageBox::Warning;
    case Icon::Critical:
        return QMessageBox::Critical;
    case Icon::Question:
        return QMessageBox::Question;
    case Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// The caption's font is the window manager's; the application's bold font stands in for it.
int captionWidthFor(const QWidget& w) {
    QFont font = w.font();
    font.setBold(true);
    return QtDialogs::captionWidth(w.windowTitle(), QFontMetrics(font));
}

// QMessageBox sizes itself to its text when it shows or lays out and leaves only 50 pixels for the title bar,
// so a short text cuts the caption to nothing; it grows here once it has sized itself.
class CaptionedMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    // Both size the box to its text again.
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        widen();
    }
    bool event(QEvent* event) override {
        const bool handled = QMessageBox::event(event);
        if (event->type() == QEvent::LayoutRequest) widen();
        return handled;
    }

private:
    void widen() {
        const int needed = captionWidthFor(*this);
        if (width() < needed) setFixedSize(needed, height());
    }
};

} // namespace

int QtDialogs::captionWidth(const QString& title, const QFontMetrics& metrics) {
    return metrics.horizontalAdvance(title) + 10 * metrics.height();
}

QWidget* QtDialogs::ownerOf(QObject* window) const {
    if (auto* w = qobject_cast<QWidget*>(window)) return w->window();
    return m_parent;
}

Answer QtDialogs::messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) {
    return messageBoxFor(nullptr, text, title, buttons, icon);
}

QString QtDialogs::inputBox(const QString& prompt, const QString& title, const QString& initial) {
    return inputBoxFor(nullptr, prompt, title, initial);
}

Answer QtDialogs::messageBoxFor(QObject* window, const QString& text, const QString& title, Buttons buttons,
                                Icon icon) {
    // Held by a guard: the window the box belongs to may go while the box runs its loop.
    QPointer<CaptionedMessageBox> box =
        new CaptionedMessageBox(toQt(icon), title, text, QMessageBox::NoButton, ownerOf(window));
    box->setTextFormat(Qt::PlainText); // server and user texts are shown as they are, never as markup
    switch (buttons) {
    case Buttons::Ok:
        box->setStandardButtons(QMessageBox::Ok);
        box->setDefaultButton(QMessageBox::Ok);
        box->setEscapeButton(QMessageBox::Ok);
        break;
    case Buttons::OkCancel:
        box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box->setDefaultButton(QMessageBox::Ok);
        box->setEscapeButton(QMessageBox::Cancel);
        break;
    case Buttons::YesNo:
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box->setDefaultButton(QMessageBox::Yes);
        box->setEscapeButton(QMessageBox::No);
        break;
    }
    const int result = box->exec();
    delete box;
    switch (result) {
    case QMessageBox::Ok:
        return Answer::Ok;
    case QMessageBox::Cancel:
        return Answer::Cancel;
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    default:
        break;
    }
    // Closed some other way: the answer that refuses.
    switch (buttons) {
    case Buttons::Ok:
        return Answer::Ok;
    case Buttons::OkCancel:
        return Answer::Cancel;
    case Buttons::YesNo:
        return Answer::No;
    }
    return Answer::Cancel;
}

QString QtDialogs::inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                               const QString& initial) {
    // Held by a guard: the window the box belongs to may close while the box runs its loop.
    QPointer<QInputDialog> dialog = new QInputDialog(ownerOf(window));
    dialog->setWindowTitle(title);
    dialog->setLabelText(prompt);
    dialog->setTextValue(initial);
    dialog->setMinimumWidth(captionWidthFor(*dialog));
    const bool ok = dialog->exec() == QDialog::Accepted;
    if (!dialog) return {};
    const QString text = dialog->textValue();
    delete dialog;
    return ok ? text : QString();
}

} // namespace korvel::ui
