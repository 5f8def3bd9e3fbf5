/*
 * Implements two sets of boxes that open no window and return at once. One prints to stderr and
 * gives a fixed reply; the other records each box and takes its reply from a queue. The recording
 * calls without a window pass null to their window versions, so both forms share one queue.
 */
#include "platform/dialogs/Dialogs.h"

#include <cstdio>

namespace korvel::ui {

Answer HeadlessDialogs::messageBox(const QString& text, const QString& title, Buttons buttons, Icon) {
    std::fprintf(stderr, "[%s] %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    std::fflush(stderr);
    // An OkCancel box gets Ok, never Cancel.
    return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
}

QString HeadlessDialogs::inputBox(const QString& prompt, const QString& title, const QString&) {
    std::fprintf(stderr, "[%s] %s\n", title.toUtf8().constData(), prompt.toUtf8().constData());
    std::fflush(stderr);
    return {};
}

Answer TestDialogs::messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) {
    return messageBoxFor(nullptr, text, title, buttons, icon);
}

Answer TestDialogs::messageBoxFor(QObject* window, const QString& text, const QString& title, Buttons buttons,
                                  Icon) {
    shown.append({Shown::Message, text, title, buttons, window});
    // With only No queued, a first YesNo box returns No and a second returns Yes.
    if (m_answers.empty()) return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
    Answer a = m_answers.front();
    m_answers.pop_front();
    return a;
}

QString TestDialogs::inputBox(const QString& prompt, const QString& title, const QString& initial) {
    return inputBoxFor(nullptr, prompt, title, initial);
}

QString TestDialogs::inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                                 const QString&) {
    // Recorded before the queue is looked at, so a box without a scripted input still appears in
    // shown.
    shown.append({Shown::Input, prompt, title, Buttons::OkCancel, window});
    if (m_inputs.empty()) return {};
    QString s = m_inputs.front();
    m_inputs.pop_front();
    return s;
}

} // namespace korvel::ui
