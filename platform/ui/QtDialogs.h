// Message and input boxes as real Qt windows.
#pragma once

#include "platform/dialogs/Dialogs.h"

class QFontMetrics;
class QWidget;

namespace korvel::ui {

// Boxes are parented to the window they belong to (messageBoxFor), else to the window given here, and are
// at least as wide as their caption needs beside the title bar's icon and buttons.
class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }
    Answer messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& initial) override;
    Answer messageBoxFor(QObject* window, const QString& text, const QString& title, Buttons buttons,
                         Icon icon) override;
    QString inputBoxFor(QObject* window, const QString& prompt, const QString& title,
                        const QString& initial) override;

    // The width a box needs so that the window manager shows its whole caption: the text, and the icon and
    // three buttons of the title bar, each about a line high and wide; a centred caption keeps as much
    // room on the side of the icon as on the side of the buttons.
    static int captionWidth(const QString& title, const QFontMetrics& metrics);

private:
    QWidget* ownerOf(QObject* window) const;

    QWidget* m_parent;
};

} // namespace korvel::ui
