// FrmMain: shows the state of VoiceControl and forwards clicks to it.
#include "serverclient/widgets/FrmMain.h"

#include "platform/ui/QtDialogs.h"
#include "serverclient/VoiceControl.h"
#include "serverclient/widgets/HotkeyReader.h"
#include "serverclient/widgets/TalkImage.h"

namespace korvel::serverclient {

namespace {
// Puts a window around VoiceControl: clicks and the key state go in, and its signals come back to
// redraw the widgets or to be passed on to the host. Sizes arrive in twips and are rounded to the
// nearest pixel here. The core can outlive the window, because one of its actions may still be
// waiting in a nested event loop when the window is destroyed.
int px(int twips) {
    return (twips + FrmMain::kTwipsPerPixel / 2) / FrmMain::kTwipsPerPixel;
}
} // namespace

// The core gets no parent, so Qt does not delete it with the window; the destructor hands it over
// to deleteWhenIdle.
FrmMain::FrmMain(QWidget* parent)
    : QWidget(parent), m_core(new VoiceControl), m_qtDialogs(std::make_unique<ui::QtDialogs>(this)),
      m_talk(new TalkImage(this)), m_progress(new LevelBar(this)), m_keys(new HotkeyReader(this)) {
    setDialogs(nullptr);
    m_core->setKeyState(m_keys);
    setFixedSize(sizeHint());
    m_talk->setGeometry(0, 0, px(VoiceControl::kWidth), px(VoiceControl::kHeight));
    connect(m_talk, &TalkImage::clicked, m_core, &VoiceControl::talkAction);
    connect(m_core, &VoiceControl::viewChanged, this, &FrmMain::showState);
    connect(m_core, &VoiceControl::hostError, this, &FrmMain::hostError);
    connect(m_core, &VoiceControl::connectServerChanged, this, &FrmMain::ConnectServerChanged);
    connect(m_core, &VoiceControl::linkStatusChanged, this, &FrmMain::linkStatusChanged);
    showState();
}

FrmMain::~FrmMain() {
    // Set on the core directly, null means the headless dialogs; this window's own setDialogs
    // would choose the Qt boxes again.
    m_core->setDialogs(nullptr); // the Qt boxes go with this window
    m_core->setKeyState(nullptr);
    // Terminating ends the core's waits and still emits viewChanged, so it has to run while the
    // child widgets exist.
    m_core->terminate();
    m_core->deleteWhenIdle();
}

QSize FrmMain::sizeHint() const {
    return {px(VoiceControl::kWidth), px(VoiceControl::kHeight)};
}

void FrmMain::showState() {
    m_talk->setEnabled(m_core->talkEnabled());
    m_talk->setBorderStyle(m_core->talkBorderStyle());
    const QPoint at = m_core->progressPosition();
    m_progress->setGeometry(px(at.x()), px(at.y()), px(m_core->progressWidth()),
                            px(VoiceControl::kProgressHeight));
    // The bar has zero width except during playback, and is hidden then.
    m_progress->setVisible(m_core->progressWidth() > 0);
}

const LinkStatus& FrmMain::linkStatus() const {
    return m_core->linkStatus();
}

QString FrmMain::ConnectServer() const {
    return m_core->connectServer();
}

bool FrmMain::setConnectServer(const QString& text) {
    // Only a host error gives false; an incomplete text, a failed connect and a superseded attempt
    // all return true.
    return m_core->setConnectServer(text) != VoiceControl::ConnectResult::HostError;
}

qint16 FrmMain::CLOSINGAPPLICATION() const {
    return m_core->CLOSINGAPPLICATION();
}

audio::WaveStream* FrmMain::wStream() const {
    // A successful change of the audio backend replaces the engine, so this pointer must not be
    // kept across one.
    return &m_core->wStream();
}

bool FrmMain::setAudioBackend(const QString& backend, const QString& inputFile, const QString& outputFile) {
    wave::WaveSettings s;
    s.backend = backend;
    s.inputFile = inputFile;
    s.outputFile = outputFile;
    return setWaveSettings(s);
}

bool FrmMain::setWaveSettings(const wave::WaveSettings& settings) {
    // False means the core was busy, capturing or playing, or got no backend; the old one then
    // stays in use.
    return m_core->setAudioBackend(settings);
}

void FrmMain::setDialogs(ui::Dialogs* dialogs) {
    // Earlier wrappers stay in the list until the window goes, so a box still open through one
    // keeps its object.
    m_boxes.push_back(std::make_unique<ui::WindowDialogs>(dialogs ? *dialogs : *m_qtDialogs, this));
    m_core->setDialogs(m_boxes.back().get());
}

} // namespace korvel::serverclient

QWidget* Korvel_Palcast_CreateFrmMain(QWidget* parent) {
    return new korvel::serverclient::FrmMain(parent);
}
