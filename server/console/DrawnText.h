// How tall text is as it is drawn: Chinese glyphs come from a fallback font taller than the widget's own.
#pragma once

#include <QFont>
#include <QString>

namespace korvel::voice {

// The height of one line of text as drawn: the tallest of the fonts its glyphs come from, at least the
// font's own line height.
int drawnLineHeight(const QString& line, const QFont& font);

} // namespace korvel::voice
