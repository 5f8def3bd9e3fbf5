// The command queue: rows of table cmd that other programs write, carried out at each minute tick.
#pragma once

#include <QString>
#include <optional>

namespace korvel::voice {

class ManagementDatabase;
class Register;

// The connection index named after a queued command word: a whole number 0 to 3000, or nothing.
std::optional<int> queuedIndex(const QString& tail);

class CommandQueue {
public:
    CommandQueue(ManagementDatabase& db, Register& reg) : m_db(db), m_register(reg) {}

    void process_commands();

private:
    ManagementDatabase& m_db;
    Register& m_register;
};

} // namespace korvel::voice
