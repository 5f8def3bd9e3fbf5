// Every message and input box goes through this interface: Qt windows, headless, or a test double.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

namespace korvel::ui {

enum class Buttons { Ok, OkCancel, YesNo };
enum class Answer { Ok, Cancel, Yes, No };
enum class Icon { None, Information, Warning, Critical, Question };

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual Answer messageBox(const QString& text, const QString& title, Buttons buttons = Buttons::Ok,
                              Icon icon = Icon::None) = 0;
    // Returns the entered text, or empty text on Cancel (as the original input box does).
    virtual QString inputBox(const QString& prompt, const QString& title, const QString& initial = {}) = 0;

    // A box that belongs to `window` (null: to none in particular). The Qt boxes stack above their window
    // and are modal to it: a box of no window goes behind a window kept on top and looks like a hang.
    virtual Answer messageBoxFor(QObject* window, const QString& text, const QString& title, Buttons buttons,
                                 Icon icon) {
        Q_UNUSED(window);
        return messageBox(text, title, buttons, icon);
    }
    virtual QString inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                                const QString& initial) {
        Q_UNUSED(window);
        return inputBox(prompt, title, initial);
    }
};

// The boxes of one window: every box goes to `dialogs` as a box of that window. A window hands this to the
// logic it drives, so the logic's boxes stack above the window that asked.
class WindowDialogs : public Dialogs {
public:
    WindowDialogs(Dialogs& dialogs, QObject* window) : m_dialogs(dialogs), m_window(window) {}
    // For a window made after the logic that shows its boxes.
    void setWindow(QObject* window) { m_window = window; }
    QObject* window() const { return m_window; }

    Answer messageBox(const QString& text, const QString& title, Buttons buttons = Buttons::Ok,
                      Icon icon = Icon::None) override {
        return m_dialogs.messageBoxFor(m_window, text, title, buttons, icon);
    }
    QString inputBox(const QString& prompt, const QString& title, const QString& initial = {}) override {
        return m_dialogs.inputBoxFor(m_window, prompt, title, initial);
    }
    Answer messageBoxFor(QObject* window, const QString& text, const QString& title, Buttons buttons,
                         Icon icon) override {
        return m_dialogs.messageBoxFor(window ? window : m_window.data(), text, title, buttons, icon);
    }
    QString inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                        const QString& initial) override {
        return m_dialogs.inputBoxFor(window ? window : m_window.data(), prompt, title, initial);
    }

private:
    Dialogs& m_dialogs;
    QPointer<QObject> m_window; // a closed window leaves its boxes to no window rather than to a dangling one
};

// Writes boxes to stderr and answers Ok (for start-up failures the caller then exits with status 1).
class HeadlessDialogs : public Dialogs {
public:
    Answer messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& initial) override;
};

// Records every box and answers from a script (Ok / empty text when the script runs out).
class TestDialogs : public Dialogs {
public:
    struct Shown {
        enum Kind { Message, Input } kind;
        QString text;
        QString title;
        Buttons buttons;
        const QObject* window = nullptr; // the window the box belongs to
    };
    Answer messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& initial) override;
    Answer messageBoxFor(QObject* window, const QString& text, const QString& title, Buttons buttons,
                         Icon icon) override;
    QString inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                        const QString& initial) override;

    void queueAnswer(Answer a) { m_answers.push_back(a); }
    void queueInput(const QString& text) { m_inputs.push_back(text); }

    std::deque<Answer> m_answers;
    std::deque<QString> m_inputs;
    QList<Shown> shown;
};

} // namespace korvel::ui
