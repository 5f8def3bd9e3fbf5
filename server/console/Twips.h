// Window sizes are given in twips; the console converts them at 96 dpi.
#pragma once

#include <QSize>

namespace korvel::voice {

constexpr int twips(int t) {
    return t * 96 / 1440;
}
constexpr QSize twipsSize(int w, int h) {
    return QSize(twips(w), twips(h));
}

} // namespace korvel::voice
