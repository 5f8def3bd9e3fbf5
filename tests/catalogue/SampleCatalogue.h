// A small room catalogue in a temporary SQLite file, with a writer connection for changing it under test.
#pragma once

#include "platform/db/Database.h"

#include <QMetaType>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class SampleCatalogue {
public:
    enum class Engine { Sqlite, PostgreSql };

    // PostgreSQL needs env KORVEL_TEST_PG; the catalogue then lives in a schema of its own, dropped at the
    // end.
    static bool available(Engine engine);

    explicit SampleCatalogue(Engine engine = Engine::Sqlite);
    ~SampleCatalogue();

    // Opens the file read-only through the platform layer, as roomhost opens its catalogue.
    std::unique_ptr<korvel::db::Connection> open() const;
    // Runs one statement on the writer connection; fails the test (by returning false) on error.
    bool exec(const QString& sql);

    // The database password inside the connection text, which no shown error may contain.
    QString password() const { return m_password; }
    // roomid of every room, largest first.
    static QList<qlonglong> allRoomIds();

private:
    Engine m_engine;
    QTemporaryDir m_dir;
    QString m_connectionText;
    QString m_password;
    QString m_schema;
    std::unique_ptr<korvel::db::Connection> m_writer;
};

Q_DECLARE_METATYPE(SampleCatalogue::Engine)
