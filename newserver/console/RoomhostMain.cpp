// Main of roomhost, in the fixed order of its start-up; owns everything the run needs.
#include "newserver/console/RoomhostMain.h"

#include "newserver/HeadlessConsole.h"
#include "newserver/ProgramOptions.h"
#include "newserver/QuitOnSignals.h"
#include "newserver/RoomService.h"
#include "newserver/SingleCopyGuard.h"
#include "newserver/Startup.h"
#include "newserver/console/FrmMain.h"
#include "newserver/console/WebServerListener.h"
#include "platform/db/Database.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Reactor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef KORVEL_HAVE_QTDIALOGS
#include "platform/ui/QtDialogs.h"
#endif
#ifdef KORVEL_HAVE_CATALOGUE
#include "newserver/catalogue/RoomSetupController.h"
#endif

namespace korvel::roomhost {

namespace {

#ifndef KORVEL_HAVE_QTDIALOGS
// Plain message boxes until the platform's Qt dialogs are built in.
class MessageBoxDialogs final : public ui::Dialogs {
public:
    ui::Answer messageBox(const QString& text, const QString& title, ui::Buttons buttons, ui::Icon) override {
        if (buttons == ui::Buttons::OkCancel)
            return QMessageBox::question(nullptr, title, text, QMessageBox::Ok | QMessageBox::Cancel) ==
                           QMessageBox::Ok
                       ? ui::Answer::Ok
                       : ui::Answer::Cancel;
        QMessageBox::information(nullptr, title, text);
        return ui::Answer::Ok;
    }
    QString inputBox(const QString&, const QString&, const QString&) override { return {}; }
};
#endif

bool hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

} // namespace

int Main(int argc, char** argv) {
    // Help needs no display, so it is answered before any application object exists.
    if (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h")) {
        std::fputs(programUsage().toUtf8().constData(), stdout);
        return 0;
    }
    const bool headless = hasArgument(argc, argv, "--headless");
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else {
        app = std::make_unique<QApplication>(argc, argv);
        // The console ends the program itself; hiding it for the room setup window must not.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    QCoreApplication::setApplicationName(QStringLiteral("roomhost"));

    const ProgramOptions options = parseProgramOptions(QCoreApplication::arguments());
    if (options.help) {
        std::fputs(programUsage().toUtf8().constData(), stdout);
        return 0;
    }
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "roomhost: %s\n%s", options.error.toUtf8().constData(),
                     programUsage().toUtf8().constData());
        return 2;
    }
    const QString folder = normalisedFolder(
        options.programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : options.programFolder);

    SingleCopyGuard guard(folder);
    if (!guard.acquire()) return 0;

    std::unique_ptr<ui::Dialogs> dialogs;
    if (headless)
        dialogs = std::make_unique<ui::HeadlessDialogs>();
    else
#ifdef KORVEL_HAVE_QTDIALOGS
        dialogs = std::make_unique<ui::QtDialogs>();
#else
        dialogs = std::make_unique<MessageBoxDialogs>();
#endif

    std::unique_ptr<StartupState> state = runStartup(folder, *dialogs);
    if (!state) return 1;

    QuitOnSignals quitOnSignals;
    net::Reactor reactor;
    RoomService service(reactor, state->settings, state->rooms,
                        makeWebListener(reactor, state->settings, *state->catalogue, state->rooms));
    std::unique_ptr<HeadlessConsole> console;
    std::unique_ptr<FrmMain> window;
#ifdef KORVEL_HAVE_CATALOGUE
    std::unique_ptr<RoomSetupController> roomSetup; // goes before the console it hides and shows
#endif
    if (headless) {
        console = std::make_unique<HeadlessConsole>(service);
        console->open();
    } else {
        window = std::make_unique<FrmMain>(service, *dialogs, state->settings);
#ifdef KORVEL_HAVE_CATALOGUE
        roomSetup = std::make_unique<RoomSetupController>(*state->catalogue, *dialogs, window.get());
        window->setRoomSetupHook([&roomSetup] { roomSetup->openRoomSetup(); });
        window->setAboutHook([&roomSetup] { roomSetup->showAbout(); });
#endif
        window->show();
        window->load();
    }
    const int status = app->exec();
    // Connections close before the reactor that serves them goes; the operator's log is not written.
    service.web().closeAll();
    service.voice().closeAll();
    return status;
}

} // namespace korvel::roomhost
