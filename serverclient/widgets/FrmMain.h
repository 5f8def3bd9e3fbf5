// The control FrmMain of Korvel_Palcast: the talk image and the level bar over the control's state machine.
//
// Errors to the host: an assignment of ConnectServer that the host got wrong (fewer than four fields, a port
// that is not a number or does not fit a 16-bit signed integer) returns false from setConnectServer and
// emits hostError(number, description) before returning, with the numbers a script runtime gives:
// 9 "Subscript out of range", 13 "Type mismatch", 6 "Overflow". Nothing is sent then. Every other outcome
// returns true (an incomplete text is told to the user in a box; a connection that fails leaves talk off).
//
// F9: HotkeyReader polls the X server's global key state (XQueryKeymap) when the host runs on X11, as the
// control polled the global key state on its first platform; elsewhere (Wayland, offscreen) no such state
// is offered and F9 counts while a window of the host program has the focus.
//
// Settings (audio backend, dialogs) are made before ConnectServer. Delete the control from the event loop
// or at any point: while one of its actions still waits in a nested loop, its state lives until that
// action has returned.
#pragma once

#include "platform/wave/WaveBackend.h"
#include "serverclient/LinkStatus.h"

#include <QWidget>
#include <memory>
#include <vector>

namespace korvel::audio {
class WaveStream;
}
namespace korvel::ui {
class Dialogs;
class QtDialogs;
} // namespace korvel::ui

namespace korvel::serverclient {

class VoiceControl;
class TalkImage;
class LevelBar;
class HotkeyReader;

class FrmMain : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString ConnectServer READ ConnectServer WRITE setConnectServer NOTIFY ConnectServerChanged)
    Q_PROPERTY(qint16 CLOSINGAPPLICATION READ CLOSINGAPPLICATION)
public:
    // Twips per pixel at 96 dots per inch.
    static constexpr int kTwipsPerPixel = 15;

    explicit FrmMain(QWidget* parent = nullptr);
    ~FrmMain() override;

    // Write: connects and logs in (runs the event loop until the connection is up or has failed).
    // Read: always empty.
    QString ConnectServer() const;
    bool setConnectServer(const QString& text);
    qint16 CLOSINGAPPLICATION() const;
    audio::WaveStream* wStream() const;

    // "qt" (the default devices) or "wav" (inputFile is the microphone, playback goes to outputFile).
    Q_INVOKABLE bool setAudioBackend(const QString& backend, const QString& inputFile = {},
                                     const QString& outputFile = {});
    // The same with every choice, also the qt backend's devices by name.
    bool setWaveSettings(const wave::WaveSettings& settings);
    // Boxes go to these dialogs; nullptr restores the control's own Qt boxes.
    void setDialogs(ui::Dialogs* dialogs);

    // The connection as the user should see it (logged in as whom, in which room; down, and why), for the
    // host's status line and caption; linkStatusChanged() follows every change.
    const LinkStatus& linkStatus() const;

    VoiceControl& control() const { return *m_core; }
    TalkImage* talk() const { return m_talk; }
    LevelBar* progress() const { return m_progress; }
    HotkeyReader* hotkeyReader() const { return m_keys; }

    QSize sizeHint() const override;

signals:
    void hostError(int number, const QString& description);
    void ConnectServerChanged();
    void linkStatusChanged();

private:
    void showState();

    VoiceControl* m_core; // owned; see the destructor
    std::unique_ptr<ui::QtDialogs> m_qtDialogs;
    // The boxes the control shows belong to its window. Replaced ones stay: a box may still be open on one.
    std::vector<std::unique_ptr<ui::Dialogs>> m_boxes;
    TalkImage* m_talk;
    LevelBar* m_progress;
    HotkeyReader* m_keys;
};

} // namespace korvel::serverclient

// The class factory of the library: creates a FrmMain in `parent` (may be null). Any Qt Widgets program
// can resolve it by name, e.g. with QLibrary("Korvel_Palcast").resolve("Korvel_Palcast_CreateFrmMain").
extern "C" Q_DECL_EXPORT QWidget* Korvel_Palcast_CreateFrmMain(QWidget* parent);
