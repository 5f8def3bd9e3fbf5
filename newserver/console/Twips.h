// Layout units of the console: twips, converted to pixels at 96 dpi.
#pragma once

#include <QRect>

namespace korvel::roomhost {

constexpr int twips(int t) {
    return t * 96 / 1440;
}
inline QRect twipsRect(int x, int y, int w, int h) {
    return QRect(twips(x), twips(y), twips(w), twips(h));
}

} // namespace korvel::roomhost
