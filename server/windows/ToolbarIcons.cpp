// The 16 by 16 icons of the toolbar buttons.
#include "server/windows/ToolbarIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace korvel::voice {

namespace {

// Paints each toolbar icon by handing a drawing callback to drawn(), which supplies a transparent
// pixmap and a painter with the shared outline pen. It needs a running GUI application, because it
// makes a QPixmap.
QIcon drawn(const std::function<void(QPainter&)>& draw) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    draw(p);
    // Painting must end before the pixmap is copied into the icon.
    p.end();
    return QIcon(pixmap);
}

} // namespace

QIcon startIcon() {
    return drawn([](QPainter& p) {
        QPainterPath triangle;
        triangle.moveTo(4, 2);
        triangle.lineTo(13, 8);
        triangle.lineTo(4, 14);
        triangle.closeSubpath();
        p.setBrush(QColor(46, 160, 67));
        p.drawPath(triangle);
    });
}

QIcon pauseIcon() {
    return drawn([](QPainter& p) {
        p.setBrush(QColor(230, 160, 20));
        // The half coordinates make the 1-pixel outline fill whole pixels: an edge at 3.5 covers 3
        // to 4, so it stays sharp under antialiasing.
        p.drawRect(QRectF(3.5, 2.5, 3, 11));
        p.drawRect(QRectF(9.5, 2.5, 3, 11));
    });
}

QIcon stopIcon() {
    return drawn([](QPainter& p) {
        p.setBrush(QColor(200, 40, 40));
        p.drawRect(QRectF(3.5, 3.5, 9, 9));
    });
}

} // namespace korvel::voice
