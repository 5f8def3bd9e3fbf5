// The room information window: the grid row that was clicked, one heading and value a line.
#include "newserver/catalogue/FrmRoomInf.h"

#include "newserver/catalogue/WindowPlacement.h"

#include <QFormLayout>
#include <QLabel>

namespace korvel::roomhost {

FrmRoomInf::FrmRoomInf(QWidget* parent)
    // On top like the setup window it is opened from, or it would open hidden behind it.
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint),
      m_form(new QFormLayout(this)) {
    setObjectName(QStringLiteral("FrmRoomInf"));
    setWindowTitle(QStringLiteral("Korvel网络语音聊天系统-房间信息"));
    resize(396, 260);
    centreOnScreen(this);
}

void FrmRoomInf::showRoom(const QStringList& captions, const QVariantList& values) {
    while (m_form->rowCount() > 0)
        m_form->removeRow(0);
    for (int i = 0; i < captions.size(); ++i) {
        auto* value = new QLabel(i < values.size() ? values.at(i).toString() : QString(), this);
        value->setObjectName(captions.at(i));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_form->addRow(captions.at(i) + QStringLiteral("："), value);
    }
    show();
    raise();
    activateWindow();
}

QString FrmRoomInf::shownValue(const QString& caption) const {
    auto* label = findChild<QLabel*>(caption, Qt::FindDirectChildrenOnly);
    return label ? label->text() : QString();
}

} // namespace korvel::roomhost
