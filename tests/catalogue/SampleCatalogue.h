// A small room catalogue in a temporary SQLite file, with a writer connection for changing it under test.
#pragma once

#include "platform/db/Database.h"

#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class SampleCatalogue {
public:
    static constexpr const char* kPassword = "s3cret-pw";

    SampleCatalogue();
    ~SampleCatalogue();

    // Opens the file read-only through the platform layer, as roomhost opens its catalogue.
    std::unique_ptr<korvel::db::Connection> open() const;
    // Runs one statement on the writer connection; fails the test (by returning false) on error.
    bool exec(const QString& sql);

    QString path() const { return m_path; }
    // roomid of every room, largest first.
    static QList<qlonglong> allRoomIds();

private:
    QTemporaryDir m_dir;
    QString m_path;
    QString m_writer;
};
