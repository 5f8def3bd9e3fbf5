// Acting on a modal box from inside its own loop (Qt Widgets tests).
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace korvel::testsupport {

// Runs act on the next modal box once it shows; the bounded retries keep a missing box from hanging the
// test (about two seconds).
inline void whenModal(std::function<void(QWidget*)> act, int tries = 200) {
    QTimer::singleShot(10, qApp, [act, tries] {
        if (QWidget* w = QApplication::activeModalWidget())
            act(w);
        else if (tries > 0)
            whenModal(act, tries - 1);
    });
}

} // namespace korvel::testsupport
