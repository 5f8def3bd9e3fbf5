// The directory database: one open connection per connection text in the process, shared by every control.
#pragma once

#include "client/Registration.h"
#include "platform/db/Database.h"

#include <QString>
#include <map>
#include <memory>

namespace korvel::palcast {

class DirectoryDatabase {
public:
    explicit DirectoryDatabase(std::unique_ptr<db::Connection> connection)
        : m_connection(std::move(connection)) {}
    bool isOpen() const { return m_connection && m_connection->isOpen(); }

    // Writes one row of `active` with bound values. On failure nothing is written and *errorText
    // describes it without secrets.
    bool writeRegistration(const Registration& registration, const QString& localIP, const QString& localPort,
                           QString* errorText = nullptr);

private:
    std::unique_ptr<db::Connection> m_connection;
};

// Controls in one process share the connection of a text, as the host page's controls shared one. The
// registry hands out shared holds: the connection closes with the last hold, so releasing one control
// never pulls it from under another.
class DirectoryRegistry {
public:
    // The open connection for the text, opened now when none is. nullptr with *errorText on failure.
    std::shared_ptr<DirectoryDatabase> acquire(const QString& connectionText, QString* errorText = nullptr);
    // Connections currently open through this registry.
    int openCount() const;

    // The registry of this process, used by controls that are not handed one.
    static DirectoryRegistry& process();

private:
    std::map<QString, std::weak_ptr<DirectoryDatabase>> m_byText;
};

} // namespace korvel::palcast
