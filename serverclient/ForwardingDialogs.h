// The control's boxes go to whatever dialogs the host sets, or to stderr when it sets none.
#pragma once

#include "platform/dialogs/Dialogs.h"

namespace korvel::serverclient {

// Passes each box call on to the dialogs set as target, or to its own headless ones when the
// target is null. The choice is made anew for each call, so a new target takes effect from the
// next box on. The target is not owned: whoever set it must unset it before destroying it.
class ForwardingDialogs : public ui::Dialogs {
public:
    void setTarget(ui::Dialogs* target) { m_target = target; }
    ui::Dialogs* target() const { return m_target; }
    ui::Answer messageBox(const QString& text, const QString& title, ui::Buttons buttons,
                          ui::Icon icon) override {
        return current().messageBox(text, title, buttons, icon);
    }
    QString inputBox(const QString& prompt, const QString& title, const QString& initial) override {
        return current().inputBox(prompt, title, initial);
    }
    ui::Answer messageBoxFor(QObject* window, const QString& text, const QString& title, ui::Buttons buttons,
                             ui::Icon icon) override {
        return current().messageBoxFor(window, text, title, buttons, icon);
    }
    QString inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                        const QString& initial) override {
        return current().inputBoxFor(window, prompt, title, initial);
    }

private:
    // Returns a reference into either object, so the fallback lives as long as this object and
    // needs no null check in the callers.
    ui::Dialogs& current() { return m_target ? *m_target : m_headless; }
    ui::Dialogs* m_target = nullptr;
    ui::HeadlessDialogs m_headless;
};

} // namespace korvel::serverclient
