// How tall text is as it is drawn.
#include "server/console/DrawnText.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QtMath>

namespace korvel::voice {

// Lays the line out and takes the tallest font among its glyph runs, so fallback fonts count too.
int drawnLineHeight(const QString& line, const QFont& font) {
    QTextLayout layout(line, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // Starting from the font's own height gives a text without glyphs a full line.
    qreal tallest = QFontMetricsF(font).height();
    for (const QGlyphRun& run : layout.glyphRuns())
        tallest = qMax(tallest, run.rawFont().ascent() + run.rawFont().descent() + run.rawFont().leading());
    return qCeil(tallest);
}

} // namespace korvel::voice
