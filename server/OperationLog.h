// The operation log: entries held in memory for the whole run, newest first when shown.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace korvel::voice {

class OperationLog : public QObject {
    Q_OBJECT
public:
    explicit OperationLog(QObject* parent = nullptr) : QObject(parent) {}

    // Adds text "(" date ")" CR LF at the top.
    void write_log(const QString& text);

    // The whole log, newest entry first.
    QString text() const;
    int count() const { return int(m_entries.size()); }
    // Entry n counted from the newest (0), as formatted.
    QString entry(int n) const { return m_entries.at(m_entries.size() - 1 - n); }

signals:
    void entryAdded(const QString& formattedEntry);

private:
    // Kept oldest first so adding stays cheap however long the log grows.
    QStringList m_entries;
};

} // namespace korvel::voice
