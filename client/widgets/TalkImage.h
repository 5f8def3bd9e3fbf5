// The push-to-talk picture `talk`: border style 0 = idle, 1 = talking; a click when enabled.
#pragma once

#include <QLabel>

namespace korvel::palcast {

class TalkImage : public QLabel {
    Q_OBJECT
public:
    explicit TalkImage(QWidget* parent = nullptr);
    void setBorderStyle(int style);
    int borderStyle() const { return m_border; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int m_border = 0;
    bool m_pressed = false;
};

} // namespace korvel::palcast
