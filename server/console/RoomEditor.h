// The rules of the room details window: filling it from the current row, adding, saving, deleting.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace korvel::ui {
class Dialogs;
}

namespace korvel::voice {

class ManagementDatabase;
class RoomList;

// Limits of the editable boxes, in characters.
constexpr int kRoomNameLimit = 10;
constexpr int kMaxNumLimit = 3;
constexpr int kRoomInfoLimit = 100;

struct RoomForm {
    QString room_name;
    QString max_num;
    QString room_info;
    QString room_id; // display only
    QString now_num; // display only
};

enum class RoomMode { Editing, Adding };

class RoomEditor : public QObject {
    Q_OBJECT
public:
    RoomEditor(RoomList& list, ManagementDatabase& db, ui::Dialogs& dialogs, QObject* parent = nullptr);

    // Fills the boxes from the list's current row, or leaves them empty when there is none.
    void load();

    const RoomForm& form() const { return m_form; }
    RoomMode mode() const { return m_mode; }
    // What the operator typed; cut to the box's limit.
    void setRoomName(const QString& text);
    void setMaxNum(const QString& text);
    void setRoomInfo(const QString& text);

    void addnew();
    // True when the row was saved; closeRequested follows.
    bool save();
    void deleteRoom();
    void refresh_grid();

signals:
    void formChanged();
    void modeChanged(korvel::voice::RoomMode mode);
    void closeRequested();

private:
    bool validate();
    // Runs the change; on failure *reason says why, in the operator's words or the engine's.
    bool store(int maxNum, QString* reason);
    bool run(const QString& sql, const QVariantList& binds, int* rowsAffected, QString* reason);

    RoomList& m_list;
    ManagementDatabase& m_db;
    ui::Dialogs& m_dialogs;
    RoomForm m_form;
    RoomMode m_mode = RoomMode::Editing;
    // The room the boxes were filled from: a save changes this room, whatever row the grid moved to since.
    std::optional<qint64> m_editedId;
};

} // namespace korvel::voice
