// Start-up of roomhost in its fixed order; every failure stops it with a box.
#include "newserver/Startup.h"

#include "newserver/LoadRoomTable.h"
#include "newserver/ReadINI.h"
#include "platform/db/Database.h"
#include "platform/dialogs/Dialogs.h"

namespace korvel::roomhost {

// Builds the StartupState that the service runs on. runStartup finds and opens the catalogue
// read-only, then reads the web and voice settings, then loads the rooms, and the first step that
// fails shows one box and ends it with nullptr. A wrong database path is therefore reported before
// a wrong port. Failure descriptions go through withoutPassword, because a database error may
// quote the connection text.
StartupState::StartupState() = default;
// Defined here because deleting the catalogue needs the complete db::Connection, which the header
// only forward-declares.
StartupState::~StartupState() = default;

QString catalogueConnectionText(const QString& databasePath, const QString& password) {
    return QStringLiteral("DBQ=") + databasePath +
           QStringLiteral(";Driver={Microsoft Access Driver (*.mdb)};pwd=") + password;
}

QString withoutPassword(QString text, const QString& password) {
    text = db::redactSecrets(text);
    // Catches the password outside a pwd= pair as well. Empty text is passed over, since replacing
    // it would put stars between the characters.
    if (!password.isEmpty()) text.replace(password, QStringLiteral("***"));
    return text;
}

namespace {

const QString kErrMessage = QStringLiteral("加载房间列表时发生错误！");

struct PortRead {
    bool ok;
    qint16 port;
};

PortRead readPort(const QString& key, const QString& file, QString* why) {
    const QString raw = ReadIniString(QStringLiteral("Web"), key, 20, file);
    // The range is that of qint16, not of usable ports: "-5" or "0" passes here and is refused by
    // RoomService when it starts the listener, while "70000" or "80a" fails now.
    if (const auto port = toPortNumber(raw)) return {true, *port};
    if (raw.trimmed().isEmpty())
        *why = QStringLiteral("The setting [Web] %1 in %2 is missing or empty.").arg(key, file);
    else
        *why =
            QStringLiteral("The setting [Web] %1 = \"%2\" in %3 is not a whole number from -32768 to 32767.")
                .arg(key, raw, file);
    return {false, 0};
}

} // namespace

std::unique_ptr<StartupState> runStartup(const QString& programFolder, ui::Dialogs& dialogs) {
    auto state = std::make_unique<StartupState>();
    Settings& s = state->settings;
    s.programFolder = programFolder;
    QString password;

    // Captures password by reference, so it hides the value read further down although the lambda
    // is created while password is still empty.
    auto failure = [&](const QString& description) {
        dialogs.messageBox(withoutPassword(description, password), QStringLiteral("Error"), ui::Buttons::Ok,
                           ui::Icon::Critical);
        return nullptr;
    };

    const QString file = programFolder + QStringLiteral("/config.ini");

    QString path = ReadIniString(QStringLiteral("Data"), QStringLiteral("Path"), 128, file).trimmed();
    if (path.isEmpty()) path = programFolder + QStringLiteral("/DataBase/Web.mdb");
    // Unlike the path, this is not trimmed, because blanks can be part of a password.
    password = ReadIniString(QStringLiteral("Data"), QStringLiteral("Password"), 128, file);

    QString why;
    state->catalogue =
        db::Connection::open(catalogueConnectionText(path, password), db::Access::ReadOnly, &why);
    if (!state->catalogue) {
        if (why.isEmpty()) why = QStringLiteral("The catalogue database could not be opened.");
        // The two-argument arg fills both places in one pass, so a "%2" inside the database's own
        // message stays as it is.
        return failure(QStringLiteral("%1 (%2)").arg(why, path));
    }
    // The password stays in this frame only, to keep it out of later messages; it is not stored.

    s.webRoot = ReadIniString(QStringLiteral("Web"), QStringLiteral("Wwwroot"), 128, file);
    if (s.webRoot.isEmpty()) s.webRoot = programFolder + QStringLiteral("/Web/");

    const PortRead web = readPort(QStringLiteral("Port"), file, &why);
    if (!web.ok) return failure(why);
    s.webPort = web.port;

    s.defaultPage = ReadIniString(QStringLiteral("Web"), QStringLiteral("DefaultPage"), 20, file);
    s.pageTitle = ReadIniString(QStringLiteral("Web"), QStringLiteral("Defaulttitle"), 40, file);

    const PortRead voice = readPort(QStringLiteral("Dataport"), file, &why);
    if (!voice.ok) return failure(why);
    s.voicePort = voice.port;

    s.voiceHost = ReadIniString(QStringLiteral("Web"), QStringLiteral("DataHostIP"), 20, file);

    s.productAddress = ReadIniString(QStringLiteral("Console"), QStringLiteral("ProductAddress"), 128, file);
    if (s.productAddress.isEmpty()) s.productAddress = QStringLiteral("https://korvel.example/");

    switch (LoadRoomTable(*state->catalogue, state->rooms, &why)) {
    case LoadStatus::Loaded:
        break;
    case LoadStatus::TooManyRooms:
        // This fixed text holds no description, so it needs no redaction and does not go through
        // failure.
        dialogs.messageBox(kErrMessage, QStringLiteral("Err"), ui::Buttons::Ok, ui::Icon::Critical);
        return nullptr;
    case LoadStatus::Failed:
        return failure(why);
    }
    return state;
}

} // namespace korvel::roomhost
