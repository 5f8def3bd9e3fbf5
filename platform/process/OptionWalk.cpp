/*
 * Steps through the arguments with one index that next() and value() share, so a value taken from
 * the following argument is not read again as an option. The numeric readers fetch their text
 * through value() and then check the range. A failure is kept as text and makes the following
 * next() return false, so callers look at error() after their loop.
 */
#include "platform/process/OptionWalk.h"

namespace korvel {

OptionWalk::OptionWalk(const QStringList& arguments) : m_arguments(arguments) {}

bool OptionWalk::next() {
    if (!m_error.isEmpty() || ++m_at >= m_arguments.size()) return false;
    m_name = m_arguments.at(m_at);
    m_inlineValue.clear();
    m_hasInline = false;
    const qsizetype eq = m_name.indexOf(QLatin1Char('='));
    if (m_name.startsWith(QLatin1String("--")) && eq >= 0) {
        m_inlineValue = m_name.mid(eq + 1);
        m_name.truncate(eq);
        m_hasInline = true;
    }
    return true;
}

bool OptionWalk::value(QString* out) {
    // An inline value wins even when empty: "--name=" yields an empty string and leaves the next
    // argument alone.
    if (m_hasInline) {
        *out = m_inlineValue;
    } else if (m_at + 1 < m_arguments.size()) {
        *out = m_arguments.at(++m_at);
    } else {
        m_error = m_name + QStringLiteral(" needs a value");
        return false;
    }
    return true;
}

bool OptionWalk::wholeNumber(int* out, int min, int max) {
    QString v;
    if (!value(&v)) return false;
    bool ok = false;
    const int n = v.toInt(&ok);
    if (!ok || n < min || n > max) {
        m_error = QStringLiteral("%1 needs a whole number from %2 to %3").arg(m_name).arg(min).arg(max);
        return false;
    }
    *out = n;
    return true;
}

bool OptionWalk::number(double* out, double min, double max) {
    QString v;
    if (!value(&v)) return false;
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || d < min || d > max) {
        m_error = QStringLiteral("%1 needs a number from %2 to %3").arg(m_name).arg(min).arg(max);
        return false;
    }
    *out = d;
    return true;
}

void OptionWalk::unknown() {
    // Call this before value(), which may move m_at past the option.
    m_error = QStringLiteral("unknown option ") + m_arguments.at(m_at);
}

} // namespace korvel
