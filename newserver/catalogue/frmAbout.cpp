// The about window: a borderless picture with the product's name, closed by a click anywhere on it.
#include "newserver/catalogue/frmAbout.h"

#include "newserver/catalogue/WindowPlacement.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace korvel::roomhost {

// Paints and closes a small fixed-size window without any child widgets. The constructor sets the
// size before centring, because centreOnScreen() works from the window's current frame.
// paintEvent() draws everything at coordinates chosen for 344 by 214 pixels, so a change of size
// means moving the drawing too.
frmAbout::frmAbout(QWidget* parent)
    // A tool window stays out of the task bar.
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("frmAbout"));
    setFixedSize(344, 214);
    centreOnScreen(this);
}

QString frmAbout::titleLine() {
    return QStringLiteral("Korvel网络语音聊天系统 1.0");
}

void frmAbout::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();

    QLinearGradient sky(area.topLeft(), area.bottomLeft());
    sky.setColorAt(0, QColor(24, 62, 122));
    sky.setColorAt(1, QColor(8, 22, 48));
    p.fillRect(area, sky);

    // A microphone sending rings of sound to the right.
    const QPointF mic(150, 92);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 236, 245));
    // The radius of 14 is half the width of 28, which makes both ends full half circles.
    p.drawRoundedRect(QRectF(mic.x() - 14, mic.y() - 38, 28, 52), 14, 14);
    QPen stand(QColor(230, 236, 245), 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(stand);
    p.setBrush(Qt::NoBrush);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock, so this is the
    // lower half circle. Its lowest point is y 116, where the stem begins.
    p.drawArc(QRectF(mic.x() - 22, mic.y() - 20, 44, 44), 180 * 16, 180 * 16);
    p.drawLine(mic + QPointF(0, 24), mic + QPointF(0, 40));
    p.drawLine(mic + QPointF(-14, 40), mic + QPointF(14, 40));
    for (int ring = 1; ring <= 3; ++ring) {
        QColor c(120, 190, 255);
        // The rings fade outwards: alpha 0.75, 0.5 and 0.25 at radii 42, 58 and 74.
        c.setAlphaF(1.0 - 0.25 * ring);
        p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
        const qreal r = 26 + 16 * ring;
        p.drawArc(QRectF(mic.x() - r, mic.y() - 12 - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
    }

    p.setPen(QColor(255, 255, 255));
    QFont title = font();
    title.setPixelSize(18);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRectF(0, 150, area.width(), 28), Qt::AlignCenter, titleLine());

    QFont small = font();
    small.setPixelSize(11);
    p.setFont(small);
    p.setPen(QColor(170, 190, 220));
    p.drawText(QRectF(0, 182, area.width(), 20), Qt::AlignCenter, QStringLiteral("单击任意处关闭"));

    p.setPen(QPen(QColor(90, 130, 190), 1));
    // The half-pixel inset puts the one-pixel pen on pixel centres, so antialiasing does not smear
    // it over two rows.
    p.drawRect(area.adjusted(0.5, 0.5, -0.5, -0.5));
}

void frmAbout::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // close() only hides the window; its owner can show the same object again.
    close();
}

} // namespace korvel::roomhost
