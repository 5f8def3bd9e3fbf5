// Walks a command line of "--name value" and "--name=value" options; the first error ends the walk.
#pragma once

#include <QString>
#include <QStringList>

namespace korvel {

class OptionWalk {
public:
    // arguments.at(0) is the program and is passed over.
    explicit OptionWalk(const QStringList& arguments);

    // Moves to the next option; false at the end or once an error is set.
    bool next();
    // The option without its "=value", e.g. "--port".
    const QString& name() const { return m_name; }
    bool is(QLatin1String option) const { return m_name == option; }

    // The option's value: the text after '=' or else the next argument.
    bool value(QString* out);
    bool wholeNumber(int* out, int min, int max);
    bool number(double* out, double min, double max);
    // The option is not one of the program's.
    void unknown();

    const QString& error() const { return m_error; }

private:
    const QStringList m_arguments;
    qsizetype m_at = 0;
    QString m_name;
    QString m_inlineValue;
    bool m_hasInline = false;
    QString m_error;
};

} // namespace korvel
