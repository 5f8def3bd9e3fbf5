// The room details window.
#include "server/console/room_info.h"

#include "server/console/DrawnText.h"
#include "server/console/RoomEditor.h"
#include "server/console/Twips.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMoveEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvel::voice {

namespace {

QLineEdit* box(const char* name, int limit, bool editable, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    if (limit > 0) edit->setMaxLength(limit);
    edit->setReadOnly(!editable);
    return edit;
}

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

} // namespace

room_info::room_info(RoomList& list, ManagementDatabase& db, ui::Dialogs& dialogs, QWidget* parent)
    : QMdiSubWindow(parent), m_boxes(dialogs, this), m_editor(new RoomEditor(list, db, m_boxes, this)) {
    setObjectName(QStringLiteral("room_info"));
    setWindowTitle(QStringLiteral("房间信息"));
    setWindowFlags(Qt::SubWindow | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);

    auto* body = new QWidget(this);
    auto* frame = new QGroupBox(QStringLiteral("信息"), body);
    m_roomName = box("room_name", kRoomNameLimit, true, frame);
    m_maxNum = box("max_num", kMaxNumLimit, true, frame);
    m_roomInfo = box("room_info", kRoomInfoLimit, true, frame);
    m_roomId = box("room_id", 0, false, frame);
    m_nowNum = box("now_num", 0, false, frame);
    auto* fields = new QGridLayout(frame);
    fields->addWidget(new QLabel(QStringLiteral("房间名称："), frame), 0, 0);
    fields->addWidget(m_roomName, 0, 1);
    fields->addWidget(new QLabel(QStringLiteral("房间ID："), frame), 0, 2);
    fields->addWidget(m_roomId, 0, 3);
    fields->addWidget(new QLabel(QStringLiteral("最大人数："), frame), 1, 0);
    fields->addWidget(m_maxNum, 1, 1);
    fields->addWidget(new QLabel(QStringLiteral("目前人数："), frame), 1, 2);
    fields->addWidget(m_nowNum, 1, 3);
    fields->addWidget(new QLabel(QStringLiteral("房间信息："), frame), 2, 0);
    fields->addWidget(m_roomInfo, 2, 1, 1, 3);

    m_addnew = button(QStringLiteral("添 加"), "addnew", body);
    m_save = button(QStringLiteral("保 存"), "save", body);
    m_delete = button(QStringLiteral("删 除"), "delete", body);
    m_exit = button(QStringLiteral("退 出"), "exit", body);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {m_addnew, m_save, m_delete, m_exit})
        buttons->addWidget(b);
    auto* layout = new QVBoxLayout(body);
    layout->addWidget(frame);
    layout->addLayout(buttons);
    setWidget(body);

    connect(m_roomName, &QLineEdit::textEdited, m_editor, &RoomEditor::setRoomName);
    connect(m_maxNum, &QLineEdit::textEdited, m_editor, &RoomEditor::setMaxNum);
    connect(m_roomInfo, &QLineEdit::textEdited, m_editor, &RoomEditor::setRoomInfo);
    connect(m_addnew, &QPushButton::clicked, m_editor, &RoomEditor::addnew);
    connect(m_save, &QPushButton::clicked, m_editor, &RoomEditor::save);
    connect(m_delete, &QPushButton::clicked, m_editor, &RoomEditor::deleteRoom);
    connect(m_exit, &QPushButton::clicked, this, &QWidget::close);
    connect(m_editor, &RoomEditor::formChanged, this, &room_info::showForm);
    connect(m_editor, &RoomEditor::modeChanged, this,
            [this](RoomMode mode) { m_addnew->setEnabled(mode == RoomMode::Editing); });
    connect(m_editor, &RoomEditor::closeRequested, this, &QWidget::close);

    // Chinese glyphs come from a fallback font taller than the boxes' own, and the layout would squeeze the
    // boxes into the fixed size: every box and button is kept as tall as such text needs.
    const int textHeight = drawnLineHeight(QStringLiteral("房间信息"), font());
    for (QLineEdit* e : {m_roomName, m_maxNum, m_roomInfo, m_roomId, m_nowNum}) {
        const int frame = e->sizeHint().height() - e->fontMetrics().height();
        e->setMinimumHeight(qMax(e->sizeHint().height(), textHeight + frame));
    }
    for (QPushButton* b : {m_addnew, m_save, m_delete, m_exit}) {
        const int frame = b->sizeHint().height() - b->fontMetrics().height();
        b->setMinimumHeight(qMax(b->sizeHint().height(), textHeight + frame));
    }

    m_editor->load();
    fitToContents();
}

void room_info::showForm() {
    const RoomForm& f = m_editor->form();
    // A longer text from the database shows cut to the box, but is saved in full unless edited.
    m_roomName->setText(f.room_name);
    m_maxNum->setText(f.max_num);
    m_roomInfo->setText(f.room_info);
    m_roomId->setText(f.room_id);
    m_nowNum->setText(f.now_num);
}

void room_info::fitToContents() {
    // The fixed size of the window, unless the font needs more to show the whole layout: every box, the
    // spacing between them, and the title bar and frame (the margins of a sub-window, known once polished).
    const QMargins m = contentsMargins();
    const QSize needed = widget()->sizeHint() + QSize(m.left() + m.right(), m.top() + m.bottom());
    setFixedSize(twipsSize(5535, 2205).expandedTo(needed));
}

void room_info::showEvent(QShowEvent* event) {
    fitToContents();
    QMdiSubWindow::showEvent(event);
    if (!m_place) m_place = pos();
}

void room_info::moveEvent(QMoveEvent* event) {
    QMdiSubWindow::moveEvent(event);
    // The window cannot be moved by the operator.
    if (m_place && event->pos() != *m_place) move(*m_place);
}

} // namespace korvel::voice
