// The rules of the room details window.
#include "server/console/RoomEditor.h"

#include "platform/db/Database.h"
#include "platform/dialogs/Dialogs.h"
#include "server/ManagementDatabase.h"
#include "server/console/RoomList.h"
#include "server/console/WholeNumber.h"

#include <QSqlQuery>

namespace korvel::voice {

namespace {

// Holds the texts of one room between the list and the database. load copies the list's current
// row into the form and notes its id, the setters change the form, and save checks it, inserts or
// updates according to the mode, refreshes the list and asks for the window to close. Only addnew
// changes the mode, and nothing here turns it back to Editing. Failures reach the operator as
// boxes, and the form keeps its texts.
const QString& tip() {
    static const QString text = QStringLiteral("提示");
    return text;
}

QString asStored(const QVariant& value) {
    return value.isNull() ? QString() : value.toString();
}

} // namespace

RoomEditor::RoomEditor(RoomList& list, ManagementDatabase& db, ui::Dialogs& dialogs, QObject* parent)
    : QObject(parent), m_list(list), m_db(db), m_dialogs(dialogs) {}

// The form and the id are reset first, so without a current row nothing of the former room
// remains. The mode stays as it is.
void RoomEditor::load() {
    m_form = RoomForm();
    m_editedId.reset();
    if (const auto row = m_list.current()) {
        m_form.room_name = asStored(row->room_name).trimmed();
        m_form.room_id = asStored(row->room_id);
        m_form.max_num = asStored(row->max_num);
        m_form.now_num = asStored(row->now_num);
        m_form.room_info = asStored(row->room_info);
        // Kept apart from the form, whose room_id addnew clears. It stays empty when the id is not
        // made of plain digits, and store then refuses an update.
        m_editedId = wholeNumber(m_form.room_id);
    }
    emit formChanged();
}

// The setters emit no formChanged. A text of 12 characters keeps its first 10 here.
void RoomEditor::setRoomName(const QString& text) {
    m_form.room_name = text.left(kRoomNameLimit);
}

void RoomEditor::setMaxNum(const QString& text) {
    m_form.max_num = text.left(kMaxNumLimit);
}

void RoomEditor::setRoomInfo(const QString& text) {
    m_form.room_info = text.left(kRoomInfoLimit);
}

// now_num keeps its text. The cleared room_id means that deleteRoom finds no number and deletes
// nothing after this.
void RoomEditor::addnew() {
    m_form.room_id.clear();
    m_form.room_name.clear();
    m_form.room_info.clear();
    m_form.max_num = QStringLiteral("10");
    emit formChanged();
    // A second call clears the form again but does not repeat modeChanged.
    if (m_mode != RoomMode::Adding) {
        m_mode = RoomMode::Adding;
        emit modeChanged(m_mode);
    }
}

bool RoomEditor::validate() {
    if (m_form.room_name.isEmpty()) {
        m_dialogs.messageBox(QStringLiteral("请输入房间名称"), tip(), ui::Buttons::Ok);
        return false;
    }
    // The column holds a whole number of members: signs and fractions are no maximum.
    if (!wholeNumber(m_form.max_num.trimmed())) {
        m_dialogs.messageBox(QStringLiteral("请正确输入房间最大人数"), tip(), ui::Buttons::Ok);
        return false;
    }
    return true;
}

// reason must point to a string, as it is written without a check; rowsAffected may be null when
// the count is of no interest.
bool RoomEditor::run(const QString& sql, const QVariantList& binds, int* rowsAffected, QString* reason) {
    db::Connection* conn = m_db.connection();
    if (!conn) {
        *reason = QStringLiteral("数据库未连接");
        return false;
    }
    QSqlQuery query = conn->makeQuery();
    if (!conn->exec(query, sql, binds, reason)) return false;
    if (rowsAffected) *rowsAffected = query.numRowsAffected();
    return true;
}

bool RoomEditor::store(int maxNum, QString* reason) {
    // A new room goes in without an id or a member count, so m_editedId plays no part in this
    // mode.
    if (m_mode == RoomMode::Adding)
        return run(QStringLiteral("insert into room (room_name,max_num,room_info) values (?,?,?)"),
                   {m_form.room_name, maxNum, m_form.room_info}, nullptr, reason);
    if (!m_editedId) {
        *reason = QStringLiteral("没有可修改的房间");
        return false;
    }
    // Qt reports -1 when the number of rows cannot be determined. Only an exact 0 is taken as a
    // vanished room, so -1 still counts as saved.
    int affected = -1;
    if (!run(QStringLiteral("update room set room_name=?,max_num=?,room_info=? where room_id=?"),
             {m_form.room_name, maxNum, m_form.room_info, *m_editedId}, &affected, reason))
        return false;
    if (affected == 0) {
        *reason = QStringLiteral("该房间已不存在");
        return false;
    }
    return true;
}

bool RoomEditor::save() {
    if (!validate()) return false;
    QString reason;
    // validate has already parsed the same trimmed text, so the optional holds a value here;
    // without that check, dereferencing it would be undefined.
    if (!store(int(*wholeNumber(m_form.max_num.trimmed())), &reason)) {
        // The window stays open with the operator's texts, so nothing typed is lost.
        m_dialogs.messageBox(QStringLiteral("保存房间信息失败：") + reason, tip(), ui::Buttons::Ok,
                             ui::Icon::Warning);
        return false;
    }
    m_dialogs.messageBox(m_mode == RoomMode::Adding ? QStringLiteral("增加房间成功，请退出")
                                                    : QStringLiteral("修改信息完成，请退出"),
                         tip(), ui::Buttons::Ok);
    // The refresh makes the list's first row current, but the form changes only when load is
    // called again.
    refresh_grid();
    emit closeRequested();
    return true;
}

void RoomEditor::deleteRoom() {
    // Bound as a number: text that is not one names no room, and nothing is deleted.
    if (const auto id = wholeNumber(m_form.room_id))
        m_db.execute(QStringLiteral("delete from room where room_id=?"), {*id});
    refresh_grid();
}

void RoomEditor::refresh_grid() {
    m_list.refresh();
}

} // namespace korvel::voice
