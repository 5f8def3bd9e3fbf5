// The two error messages of the engine.
#include "audio/AudioErrorHandler.h"

#include "platform/dialogs/Dialogs.h"

#include <QLoggingCategory>

// Turns the result code of a failed audio call into a message box, in one of two styles. One
// reporter shows a full line built by palcastAudioErrorText, which takes its wording from
// mmErrorText; the other writes the same facts to the log and shows a fixed text. Both hold their
// Dialogs by reference, so it must outlive them.
Q_LOGGING_CATEGORY(lcAudio, "korvel.audio")

namespace korvel::audio {

// The codes form three groups: 1 to 11 are general, 32 to 35 concern wave devices and 512 to 515
// the acm conversion. A code in a gap, such as 12, gets the default text, and so does 0.
QString mmErrorText(qint32 rc) {
    switch (rc) {
    case 1:
        return QStringLiteral("Unspecified Error.");
    case 2:
        return QStringLiteral("device ID out of range");
    case 3:
        return QStringLiteral("driver failed enable");
    case 4:
        return QStringLiteral("device already allocated");
    case 5:
        return QStringLiteral("device handle is invalid");
    case 6:
        return QStringLiteral("no device driver present");
    case 7:
        return QStringLiteral("memory allocation error");
    case 8:
        return QStringLiteral("function isn't supported");
    case 9:
        return QStringLiteral("error value out of range");
    case 10:
        return QStringLiteral("invalid flag passed");
    case 11:
        return QStringLiteral("invalid parameter passed");
    case 32:
        return QStringLiteral("unsupported wave format");
    case 33:
        return QStringLiteral("still something playing");
    case 34:
        return QStringLiteral("header not prepared");
    case 35:
        return QStringLiteral("last error in range");
    case 512:
        return QStringLiteral("The requested operation cannot be performed");
    case 513:
        return QStringLiteral("The acm stream header busy");
    case 514:
        return QStringLiteral("The acm stream header is not prepared");
    case 515:
        return QStringLiteral("The acm operation has been canceled");
    default:
        return QStringLiteral("Unknown MM Error!");
    }
}

QString palcastAudioErrorText(qint32 rc, const QString& fcnName, quint32 lastDllError,
                              const QString& source) {
    // A number of 0 or more is written with a blank where the sign would be.
    const QString number = rc >= 0 ? QLatin1Char(' ') + QString::number(rc) : QString::number(rc);
    // With rc 4, "waveOutOpen", error 10 and source "x" this gives "Error In waveOutOpen rc=  4
    // MSG= device already allocated LastDllError= A Source= x" and the line end. The error number
    // is in hexadecimal without a prefix.
    return QStringLiteral("Error In ") + fcnName + QStringLiteral(" rc= ") + number +
           QStringLiteral(" MSG= ") + mmErrorText(rc) + QStringLiteral(" LastDllError= ") +
           QString::number(lastDllError, 16).toUpper() + QStringLiteral(" Source= ") + source +
           QStringLiteral("\r\n");
}

void PalcastErrorReporter::showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError,
                                          const QString& source) {
    m_dialogs.messageBox(palcastAudioErrorText(rc, fcnName, lastDllError, source), QStringLiteral("palcast"),
                         ui::Buttons::Ok);
}

void KorvelErrorReporter::showAudioError(qint32 rc, const QString& fcnName, quint32 lastDllError,
                                         const QString& source) {
    // Logged before the box opens, because messageBox returns only once the user has closed it.
    // noquote() keeps the strings free of added quotes and escapes.
    qCWarning(lcAudio).noquote() << "audio call" << fcnName << "failed: rc" << rc << "LastDllError"
                                 << QString::number(lastDllError, 16).toUpper() << "Source" << source;
    m_dialogs.messageBox(QStringLiteral("[非法操作]:系统已挂起，请重新进入聊天室！"), QStringLiteral("错误"),
                         ui::Buttons::Ok);
}

} // namespace korvel::audio
