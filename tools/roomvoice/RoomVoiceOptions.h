// The command line of roomvoice.
#pragma once

#include <QString>
#include <QStringList>

namespace korvel::roomvoice {

struct RoomVoiceOptions {
    QString host;
    int port = 0;
    int room = -1;
    QStringList say;      // chat texts sent once joined
    QString speakFile;    // WAV file spoken once joined
    bool mic = false;     // speak the microphone
    QString inputDevice;  // the microphone by name (empty: the system default)
    QString outputDevice; // the speaker by name (empty: the system default)
    bool listDevices = false;
    QString recordFile; // heard audio goes here instead of the speaker
    int bufferMs = 150; // playback buffer after the device ran dry
    double seconds = 0; // > 0: end after this long
    bool exitAfterSpeak = false;
    double lingerSeconds = 0; // with exitAfterSpeak: keep listening this long after the release
    QString framesOut;        // frame log of what was sent
    QString framesIn;         // frame log of what was heard
    bool rawWho = false;      // print the room state as the server sent it ("#line..."), for scripts
    bool help = false;
    QString error;
};

RoomVoiceOptions parseRoomVoiceOptions(const QStringList& arguments);
QString roomVoiceUsage();

} // namespace korvel::roomvoice
