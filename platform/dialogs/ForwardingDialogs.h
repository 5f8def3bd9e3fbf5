// A control's boxes go to whatever dialogs the host sets, or to stderr when it sets none; a control that
// outlives its window (a capture still on the stack) is pointed away from the window's own boxes.
#pragma once

#include "platform/dialogs/Dialogs.h"

namespace korvel::ui {

class ForwardingDialogs : public Dialogs {
public:
    void setTarget(Dialogs* target) { m_target = target; }
    Dialogs* target() const { return m_target; }
    Answer messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) override {
        return current().messageBox(text, title, buttons, icon);
    }
    QString inputBox(const QString& prompt, const QString& title, const QString& initial) override {
        return current().inputBox(prompt, title, initial);
    }
    Answer messageBoxFor(QObject* window, const QString& text, const QString& title, Buttons buttons,
                         Icon icon) override {
        return current().messageBoxFor(window, text, title, buttons, icon);
    }
    QString inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                        const QString& initial) override {
        return current().inputBoxFor(window, prompt, title, initial);
    }

private:
    Dialogs& current() { return m_target ? *m_target : m_headless; }
    Dialogs* m_target = nullptr;
    HeadlessDialogs m_headless;
};

} // namespace korvel::ui
