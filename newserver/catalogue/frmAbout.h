// The about window: a borderless picture with the product's name, closed by a click anywhere on it.
#pragma once

#include <QWidget>

namespace korvel::roomhost {

class frmAbout : public QWidget {
    Q_OBJECT
public:
    explicit frmAbout(QWidget* parent = nullptr);

    static QString titleLine();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace korvel::roomhost
