// Whole numbers from text.
#include "server/console/WholeNumber.h"

namespace korvel::voice {

std::optional<qint64> wholeNumber(const QString& text) {
    // 18 digits always fit; longer texts are no room number or index anyway.
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

} // namespace korvel::voice
