// The 16 by 16 icons of the toolbar buttons, drawn at run time.
#pragma once

#include <QIcon>

namespace korvel::voice {

QIcon startIcon();
QIcon pauseIcon();
QIcon stopIcon();

} // namespace korvel::voice
