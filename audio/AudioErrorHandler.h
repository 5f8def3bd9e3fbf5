// How the engine shows a failed audio call: palcast's detailed text or Korvel_Palcast's fixed message.
#pragma once

#include <QString>

namespace korvel::ui {
class Dialogs;
}

namespace korvel::audio {

class AudioErrorReporter {
public:
    virtual ~AudioErrorReporter() = default;
    // Shows one failure (rc is never 0 here) and returns when the user has closed the box. lastDllError and
    // source are what the backend knows of it: the system's error number and what failed (a device).
    virtual void showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError,
                                const QString& source) = 0;
};

// The text palcast gives a result code.
QString mmErrorText(qint32 rc);
// palcast's whole message, CR LF included.
QString palcastAudioErrorText(qint32 rc, const QString& fcnName, quint32 lastDllError, const QString& source);

class PalcastErrorReporter : public AudioErrorReporter {
public:
    explicit PalcastErrorReporter(ui::Dialogs& dialogs) : m_dialogs(dialogs) {}
    void showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError,
                        const QString& source) override;

private:
    ui::Dialogs& m_dialogs;
};

// The box shows one fixed text; what the backend knows of the failure goes to the log (korvel.audio).
class KorvelErrorReporter : public AudioErrorReporter {
public:
    explicit KorvelErrorReporter(ui::Dialogs& dialogs) : m_dialogs(dialogs) {}
    void showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError,
                        const QString& source) override;

private:
    ui::Dialogs& m_dialogs;
};

} // namespace korvel::audio
