// How the engine shows a failed audio call: palcast's detailed text or Korvel_Palcast's fixed message.
#pragma once

#include <QString>
#include <functional>

namespace korvel::ui {
class Dialogs;
}

namespace korvel::audio {

class AudioErrorReporter {
public:
    virtual ~AudioErrorReporter() = default;
    // Shows one failure (rc is never 0 here) and returns when the user has closed the box.
    virtual void showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError) = 0;
};

// The text palcast gives a result code.
QString mmErrorText(qint32 rc);
// palcast's whole message, CR LF included.
QString palcastAudioErrorText(qint32 rc, const QString& fcnName, quint32 lastDllError, const QString& source);

class PalcastErrorReporter : public AudioErrorReporter {
public:
    // `source` gives the source text of the most recent run-time error; none means empty.
    explicit PalcastErrorReporter(ui::Dialogs& dialogs, std::function<QString()> source = {})
        : m_dialogs(dialogs), m_source(std::move(source)) {}
    void showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError) override;

private:
    ui::Dialogs& m_dialogs;
    std::function<QString()> m_source;
};

class KorvelErrorReporter : public AudioErrorReporter {
public:
    explicit KorvelErrorReporter(ui::Dialogs& dialogs) : m_dialogs(dialogs) {}
    void showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError) override;

private:
    ui::Dialogs& m_dialogs;
};

} // namespace korvel::audio
