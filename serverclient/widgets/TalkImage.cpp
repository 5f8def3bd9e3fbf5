// Pictures of the talk image and the level bar, drawn rather than loaded.
#include "serverclient/widgets/TalkImage.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace korvel::serverclient {

TalkImage::TalkImage(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
}

void TalkImage::setBorderStyle(int style) {
    if (style == m_borderStyle) return;
    m_borderStyle = style;
    update();
}

void TalkImage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const bool talking = m_borderStyle == 1;
    const bool on = isEnabled();
    QLinearGradient bg(r.topLeft(), r.bottomLeft());
    bg.setColorAt(0, on ? (talking ? QColor(255, 236, 224) : QColor(236, 244, 255)) : QColor(235, 235, 235));
    bg.setColorAt(1, on ? (talking ? QColor(250, 200, 180) : QColor(200, 218, 240)) : QColor(210, 210, 210));
    p.fillRect(r, bg);

    // The microphone sits in the left part; the level bar takes the lower right.
    const qreal h = r.height();
    const QRectF head(h * 0.18, h * 0.10, h * 0.28, h * 0.45);
    const QColor ink = !on ? QColor(150, 150, 150) : talking ? QColor(200, 40, 30) : QColor(40, 80, 150);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(head, head.width() / 2, head.width() / 2);
    QPen stand(ink, qMax<qreal>(1.5, h * 0.05));
    stand.setCapStyle(Qt::RoundCap);
    p.setPen(stand);
    p.setBrush(Qt::NoBrush);
    const QRectF cup(head.left() - h * 0.07, head.top() + h * 0.12, head.width() + h * 0.14, head.height());
    p.drawArc(cup, 200 * 16, 140 * 16);
    const qreal cx = head.center().x();
    p.drawLine(QPointF(cx, cup.bottom()), QPointF(cx, h * 0.80));
    p.drawLine(QPointF(cx - h * 0.10, h * 0.80), QPointF(cx + h * 0.10, h * 0.80));

    if (talking) {
        // Border style 1: a single fixed frame.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(Qt::black, 1));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void TalkImage::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked();
}

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int segment = qMax(3, height() / 2);
    for (int x = 0; x < width(); x += segment + 1) {
        const qreal t =
            qBound(0.0, qreal(x) / qMax(1, parentWidget() ? parentWidget()->width() : width()), 1.0);
        p.fillRect(QRect(x, 0, qMin(segment, width() - x), height()),
                   QColor::fromHsvF(0.33 * (1.0 - t), 0.85, 0.85));
    }
}

} // namespace korvel::serverclient
