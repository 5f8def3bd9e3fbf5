// Every message and input box goes through this interface: Qt windows, headless, or a test double.
#pragma once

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
    };
    Answer messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& initial) override;

    void queueAnswer(Answer a) { m_answers.push_back(a); }
    void queueInput(const QString& text) { m_inputs.push_back(text); }

    std::deque<Answer> m_answers;
    std::deque<QString> m_inputs;
    QList<Shown> shown;
};

} // namespace korvel::ui
