// The control chat: shows the talk state and forwards clicks and the hotkey to its session.
#include "client/widgets/chat.h"

#include "client/widgets/F9Watch.h"
#include "client/widgets/TalkImage.h"
#include "platform/ui/QtDialogs.h"

namespace korvel::palcast {

namespace {
constexpr int kTwipsPerPixel = 15;
}

chat::chat(const ChatSettings& settings, QWidget* parent, ui::Dialogs* dialogs, DirectoryRegistry* registry)
    : QWidget(parent) {
    if (!dialogs) {
        m_ownDialogs = std::make_unique<ui::QtDialogs>(this);
        dialogs = m_ownDialogs.get();
    }
    m_boxes = std::make_unique<ui::WindowDialogs>(*dialogs, this);
    dialogs = m_boxes.get();
    setFixedSize(ChatSession::kWidth / kTwipsPerPixel, ChatSession::kHeight / kTwipsPerPixel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    m_talk = new TalkImage(this);
    m_talk->setGeometry(rect());
    m_talk->setBorderStyle(0);

    m_session = std::make_unique<ChatSession>(settings, wave::createWaveBackend(settings.wave), *dialogs,
                                              registry ? *registry : DirectoryRegistry::process());
    m_keys = new F9Watch(this);
    m_session->setKeyState(m_keys);
    m_session->setWindowHandle(qint32(winId()));
    connect(m_session.get(), &ChatSession::talkChanged, this, &chat::showTalk);
    connect(m_session.get(), &ChatSession::hostError, this, &chat::hostError);
    connect(m_session.get(), &ChatSession::updateIntervalChanged, this, &chat::UpdateIntervalChanged);
    connect(m_talk, &TalkImage::clicked, m_session.get(), &ChatSession::talkAction);
    showTalk();
    m_session->start();
}

chat::~chat() {
    m_session->Terminate();
    // A capture, playback or connection wait of the session may still be on the stack, under this
    // deletion: the session lives until it has returned, and leaves this window's key state and boxes.
    m_session->setKeyState(nullptr);
    m_session->setDialogs(nullptr);
    m_session.release()->deleteWhenIdle();
}

bool chat::setUpdateInterval(const QString& text) {
    return m_session->setUpdateInterval(text);
}

void chat::showTalk() {
    m_talk->setBorderStyle(m_session->borderStyle());
    m_talk->setEnabled(m_session->talkEnabled());
}

} // namespace korvel::palcast
