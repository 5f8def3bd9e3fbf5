// The C entry point of libpalcast.so.
#include "client/widgets/PalcastEntry.h"

#include "client/widgets/chat.h"

#include <cstring>

// Turns the settings text into a chat widget, or into null with the reason copied to the caller's
// buffer; null settings mean the defaults.
extern "C" QWidget* palcast_create_chat(QWidget* parent, const char* settings, char* errorBuffer,
                                        int errorBufferSize) {
    korvel::palcast::ChatSettings s;
    QString why;
    if (settings && !korvel::palcast::parseChatSettings(QString::fromUtf8(settings), &s, &why)) {
        if (errorBuffer && errorBufferSize > 0) {
            const QByteArray text = why.toUtf8();
            // One byte is kept for the terminator: a buffer of 8 takes at most 7 bytes of text.
            const int n = qMin(int(text.size()), errorBufferSize - 1);
            std::memcpy(errorBuffer, text.constData(), size_t(n));
            errorBuffer[n] = '\0';
        }
        return nullptr;
    }
    return new korvel::palcast::chat(s, parent);
}
