// The push-to-talk picture `talk`: a microphone, flat when idle (border style 0), framed when talking (1).
#pragma once

#include <QWidget>

namespace korvel::serverclient {

class TalkImage : public QWidget {
    Q_OBJECT
public:
    explicit TalkImage(QWidget* parent = nullptr);
    void setBorderStyle(int style);
    int borderStyle() const { return m_borderStyle; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    int m_borderStyle = 0;
};

// The level bar `progress`: a row of green to red segments; not clickable.
class LevelBar : public QWidget {
    Q_OBJECT
public:
    explicit LevelBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace korvel::serverclient
