// The operator's log: lines of text, each message directly followed by the date and time and CR LF.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>

namespace korvel::roomhost {

// The system's general date format, as the console writes it: "2024/5/1 14:03:05".
QString generalDate(const QDateTime& when);

class ServiceLog : public QObject {
    Q_OBJECT
public:
    explicit ServiceLog(QObject* parent = nullptr);

    void WriteLog(const QString& message);
    // The whole log, newest line last; each line ends in CR LF.
    QString text() const { return m_text; }

    // Tests fix the clock.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    QDateTime now() const { return m_clock(); }

signals:
    // One written line, without its CR LF.
    void lineWritten(const QString& line);

private:
    QString m_text;
    std::function<QDateTime()> m_clock;
};

} // namespace korvel::roomhost
