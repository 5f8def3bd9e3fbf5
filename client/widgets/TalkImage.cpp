// Drawing and clicks of the talk picture.
#include "client/widgets/TalkImage.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace korvel::palcast {

namespace {

// A microphone beside the hotkey's name, drawn at run time so the library carries no image files.
QPixmap talkPicture(QSize size) {
    QPixmap pix(size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // The microphone is measured in heights alone, so it keeps its shape at any width.
    const qreal h = size.height();
    const QRectF head(h * 0.25, h * 0.12, h * 0.3, h * 0.5);
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.setBrush(QColor(90, 140, 200));
    // A radius of half the width makes both ends of the head round.
    p.drawRoundedRect(head, head.width() / 2, head.width() / 2);
    p.setBrush(Qt::NoBrush);
    QPainterPath stand;
    stand.moveTo(h * 0.18, h * 0.45);
    // The curve runs from 0.18 to 0.62 of the height, so its middle is 0.4, in line with the head
    // (0.25 + 0.3 / 2) and the stem.
    stand.cubicTo(h * 0.18, h * 0.8, h * 0.62, h * 0.8, h * 0.62, h * 0.45);
    p.drawPath(stand);
    p.drawLine(QPointF(h * 0.4, h * 0.74), QPointF(h * 0.4, h * 0.9));
    QFont f = p.font();
    f.setPixelSize(int(h * 0.38));
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRectF(h * 0.75, 0, size.width() - h * 0.75, h), Qt::AlignCenter, QStringLiteral("F9"));
    return pix;
}

} // namespace

TalkImage::TalkImage(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setFrameShadow(QFrame::Sunken);
    setBorderStyle(0);
}

void TalkImage::setBorderStyle(int style) {
    m_border = style;
    setFrameShape(style == 1 ? QFrame::Panel : QFrame::NoFrame);
    setLineWidth(style == 1 ? 2 : 0);
    // The picture is drawn for the size of this moment, and only here, so a new size shows after
    // the next call. The chat sets the geometry first for that reason.
    if (!size().isEmpty()) setPixmap(talkPicture(size()));
}

void TalkImage::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void TalkImage::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs the left button pressed and released inside the picture; dragging out before
    // letting go cancels it.
    const bool click =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    // The enabled state counts at release. The signal goes out last, after the press flag is reset
    // and the base class has had the event.
    if (click && isEnabled()) emit clicked();
}

} // namespace korvel::palcast
