// Message and input boxes as real Qt windows.
#pragma once

#include "platform/dialogs/Dialogs.h"

class QWidget;

namespace korvel::ui {

class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }
    Answer messageBox(const QString& text, const QString& title, Buttons buttons, Icon icon) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& initial) override;

private:
    QWidget* m_parent;
};

} // namespace korvel::ui
