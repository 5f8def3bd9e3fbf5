// Program-wide settings of roomhost, read once at start-up and never written afterwards.
#pragma once

#include <QString>
#include <QtGlobal>

namespace korvel::roomhost {

struct Settings {
    QString programFolder; // without a trailing separator
    QString webRoot;       // as read; the portal trims it where it uses it
    qint16 webPort = 0;
    QString defaultPage;
    QString pageTitle;
    qint16 voicePort = 0;
    QString voiceHost;
    // Shown and opened by the console's link label; [Console] ProductAddress, with a default.
    QString productAddress;
};

} // namespace korvel::roomhost
