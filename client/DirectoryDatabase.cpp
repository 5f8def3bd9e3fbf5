// Registration rows and the process-wide sharing of directory connections.
#include "client/DirectoryDatabase.h"

#include <QDateTime>

namespace korvel::palcast {

// Writes registration rows over an open connection and lets the holders of one connection text
// share that connection. The registry keeps only weak references, so it never prolongs a
// connection's life; the callers' shared pointers do.
bool DirectoryDatabase::writeRegistration(const Registration& r, const QString& localIP,
                                          const QString& localPort, QString* errorText) {
    if (!isOpen()) {
        if (errorText) *errorText = QStringLiteral("the directory database is not open");
        return false;
    }
    return m_connection->execute(
        QStringLiteral(
            "insert into active (user_name,login_time,room_id,login_port,login_ip) values (?,?,?,?,?)"),
        {r.userName, QDateTime::currentDateTime(), int(r.roomId), localPort, localIP}, errorText);
}

std::shared_ptr<DirectoryDatabase> DirectoryRegistry::acquire(const QString& text, QString* errorText) {
    // An unknown text gets an empty entry here, whose lock gives null, so it is opened like an
    // expired one. A connection still held but no longer open is replaced for new callers; earlier
    // holders keep their old object.
    if (auto held = m_byText[text].lock(); held && held->isOpen()) return held;
    std::unique_ptr<db::Connection> c = db::Connection::open(text, db::Access::ReadWrite, errorText);
    if (!c) {
        // Removes the entry the lookup above may have made.
        m_byText.erase(text);
        return nullptr;
    }
    auto shared = std::make_shared<DirectoryDatabase>(std::move(c));
    m_byText[text] = shared;
    return shared;
}

int DirectoryRegistry::openCount() const {
    int n = 0;
    for (const auto& [text, weak] : m_byText)
        if (!weak.expired()) ++n;
    return n;
}

DirectoryRegistry& DirectoryRegistry::process() {
    // Lives as long as the library; the connections themselves live only while a control holds them.
    static DirectoryRegistry registry;
    return registry;
}

} // namespace korvel::palcast
