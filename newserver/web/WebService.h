// Answers one portal request: the fixed head, then a file, a filled page or the not-found text.
#pragma once

#include "newserver/web/PortalCatalogue.h"
#include "newserver/web/WebRootFiles.h"

#include <QByteArray>
#include <QString>

namespace korvel::db {
class Connection;
}

namespace korvel::roomhost {

struct Settings;
class RoomTable;
class ResponseSink;

class WebService {
public:
    WebService(const Settings& settings, db::Connection& catalogue, const RoomTable& rooms);

    // One arrival is one request; every file is read anew.
    void HandleRequest(const QString& request, ResponseSink& sink) const;

    // Fills the placeholders of a text page; never fails, a failed step leaves the page as it stood.
    QString FillTemplate(const QString& page, const QString& fileName, const QString& request) const;

    // The content type chosen by the last four characters of a lower-case file name.
    static QString contentType(const QString& fileName);
    // A file's text as a page: each line preceded by CR LF; lines end at CR LF or a lone CR.
    static QString textPage(const QString& fileText);
    // A decimal whole number of one or more digits that fits 32 bits signed.
    static std::optional<qint32> validId(const QString& value);

private:
    QString categoryImage(std::optional<qint32> id) const;
    QString roomList(std::optional<qint32> id) const;
    QString roomPage(QString page, std::optional<qint32> id) const;

    const Settings& m_settings;
    PortalCatalogue m_catalogue;
    const RoomTable& m_rooms;
    // Follows the configured web root; kept so that the root is not resolved anew per request.
    mutable WebRootFiles m_files{QString()};
    mutable QString m_filesFor;
};

} // namespace korvel::roomhost
