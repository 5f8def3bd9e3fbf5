// The embeddable control chat: the talk picture over a ChatSession, with the host's properties.
#pragma once

#include "client/ChatSession.h"

#include <QWidget>
#include <memory>

namespace korvel::ui {
class Dialogs;
}

namespace korvel::palcast {

class TalkImage;
class F9Watch;

class chat : public QWidget {
    Q_OBJECT
    Q_PROPERTY(
        QString UpdateInterval READ UpdateInterval WRITE setUpdateInterval NOTIFY UpdateIntervalChanged)
    Q_PROPERTY(qint16 CLOSINGAPPLICATION READ CLOSINGAPPLICATION)
public:
    // Creates the control and runs its creation: the relay connection (the event loop runs meanwhile) and
    // the directory database. `dialogs` (nullptr: message boxes on this widget) and `registry` (nullptr:
    // the process's) must outlive the control. Delete it with deleteLater(): a capture or playback may be
    // running in a nested event loop.
    explicit chat(const ChatSettings& settings, QWidget* parent = nullptr, ui::Dialogs* dialogs = nullptr,
                  DirectoryRegistry* registry = nullptr);
    ~chat() override;

    QString UpdateInterval() const { return m_session->updateInterval(); }
    // Writes the registration row; false (and hostError) on any failure.
    bool setUpdateInterval(const QString& text);
    qint16 CLOSINGAPPLICATION() const { return m_session->CLOSINGAPPLICATION; }
    audio::WaveStream* wStream() const { return m_session->wStream(); }

    ChatSession& session() { return *m_session; }
    TalkImage& talk() { return *m_talk; }

signals:
    void UpdateIntervalChanged();
    void hostError(const QString& description);

private:
    void showTalk();

    std::unique_ptr<ui::Dialogs> m_ownDialogs;
    std::unique_ptr<ui::Dialogs> m_boxes; // the control's boxes, whoever shows them, belong to its window
    std::unique_ptr<ChatSession> m_session;
    TalkImage* m_talk = nullptr;
    F9Watch* m_keys = nullptr;
};

} // namespace korvel::palcast
