// What a server without an operator does when a listener cannot be had: try again, or end so that the
// service manager restarts it.
#pragma once

#include <QObject>
#include <functional>

class QTimer;

namespace korvel {

// One instance per headless server. The server's attempt() opens every listener it needs, writes its own
// log lines (one per failure) and says whether all of them listen now.
//
// Retry (the default): a failed attempt is tried again after 2 s, then 4 s, 8 s and every 10 s from then
// on, until one succeeds; the log thus gets at most one failure report per 10 s. Exit (option
// --exit-on-listen-failure): the first failed attempt ends the program's event loop with status 75
// (EX_TEMPFAIL), so that systemd's Restart=on-failure applies.
class ListenRetry : public QObject {
    Q_OBJECT
public:
    enum class Policy { Retry, Exit };

    // The program option that chooses Exit; both servers spell it the same way.
    static constexpr const char* kExitOption = "--exit-on-listen-failure";
    static constexpr int kExitStatus = 75;
    static constexpr int kFirstDelayMs = 2000;
    static constexpr int kMaxDelayMs = 10000;

    ListenRetry(Policy policy, std::function<bool()> attempt, QObject* parent = nullptr);

    // Runs the first attempt now. Under Exit a failure ends the loop once it runs (exit() before exec() would
    // be lost), through the exit hook.
    void start();
    // A listener was lost later (an error on it): attempt again on the same schedule.
    void restart();

    Policy policy() const { return m_policy; }
    bool listening() const { return m_listening; }
    // Failed attempts since the last success.
    int failures() const { return m_failures; }
    bool retryScheduled() const;

    // The wait before the next attempt after `failures` failed attempts in a row (1 = the first failure).
    static int delayAfter(int failures, int firstMs = kFirstDelayMs, int maxMs = kMaxDelayMs);

    // Tests: shorter waits, and the end seen without leaving a loop (default: QCoreApplication::exit).
    void setDelays(int firstMs, int maxMs);
    void setExitHook(std::function<void(int status)> hook) { m_exit = std::move(hook); }

signals:
    void attempted(bool ok);

private:
    void attemptNow();

    Policy m_policy;
    std::function<bool()> m_attempt;
    std::function<void(int)> m_exit;
    QTimer* m_timer;
    bool m_listening = false;
    int m_failures = 0;
    int m_firstMs = kFirstDelayMs;
    int m_maxMs = kMaxDelayMs;
};

} // namespace korvel
