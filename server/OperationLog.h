// The operation log: the newest entries held in memory, newest first when shown.
#pragma once

#include <QObject>
#include <QString>
#include <deque>

namespace korvel::voice {

// Entries held for the log window. A login and a logout are two entries of about 0.4 KiB each with the
// window's copy; a server that runs for months would otherwise grow by megabytes a day. Every entry is
// still announced, so the headless output keeps the whole log.
constexpr int kLogKeptEntries = 10000;

class OperationLog : public QObject {
    Q_OBJECT
public:
    explicit OperationLog(QObject* parent = nullptr) : QObject(parent) {}

    // Adds text "(" date ")" CR LF at the top.
    void write_log(const QString& text);

    // The entries held, newest entry first.
    QString text() const;
    // Entries written since start-up, including those no longer held.
    int count() const { return m_written; }
    int keptCount() const { return int(m_entries.size()); }
    // Entry n counted from the newest (0), as formatted; n below keptCount().
    QString entry(int n) const { return m_entries.at(m_entries.size() - 1 - size_t(n)); }

signals:
    void entryAdded(const QString& formattedEntry);

private:
    // Kept oldest first so adding and dropping stay cheap.
    std::deque<QString> m_entries;
    int m_written = 0;
};

} // namespace korvel::voice
