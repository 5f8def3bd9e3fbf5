// Main of roomhost, in the fixed order of its start-up; owns everything the run needs.
#include "newserver/console/RoomhostMain.h"

#include "newserver/HeadlessConsole.h"
#include "newserver/ProgramOptions.h"
#include "newserver/RoomService.h"
#include "newserver/SingleCopyGuard.h"
#include "newserver/Startup.h"
#include "newserver/catalogue/RoomSetupController.h"
#include "newserver/console/FrmMain.h"
#include "newserver/console/WebServerListener.h"
#include "platform/db/Database.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/EventLoop.h"
#include "platform/net/Reactor.h"
#include "platform/process/BrokenPipes.h"
#include "platform/process/QuitOnSignals.h"
#include "platform/ui/QtDialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <memory>

namespace korvel::roomhost {

namespace {

// A window system is there to open windows on (or a platform was named, as tests do).
bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int Main(int argc, char** argv) {
    // Output piped into a reader that ends (| head, | tee) must not end the server with it.
    ignoreBrokenPipes();
    // Options are read before any application object exists: help, usage errors and the choice of
    // windows need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    ProgramOptions options = parseProgramOptions(arguments);
    if (options.help) {
        std::fputs(programUsage().toUtf8().constData(), stdout);
        return 0;
    }
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "roomhost: %s\n%s", options.error.toUtf8().constData(),
                     programUsage().toUtf8().constData());
        return 2;
    }
    if (!options.headless && !displayAvailable()) {
        std::fputs("roomhost: no display found; running headless\n", stderr);
        options.headless = true;
    }
    const bool headless = options.headless;
    useServerEventDispatcher(headless);
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else {
        app = std::make_unique<QApplication>(argc, argv);
        // The console ends the program itself; hiding it for the room setup window must not.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    QCoreApplication::setApplicationName(QStringLiteral("roomhost"));

    const QString folder = normalisedFolder(
        options.programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : options.programFolder);

    SingleCopyGuard guard(folder);
    if (!guard.acquire()) return 0;

    std::unique_ptr<ui::Dialogs> dialogs;
    if (headless)
        dialogs = std::make_unique<ui::HeadlessDialogs>();
    else
        dialogs = std::make_unique<ui::QtDialogs>();

    std::unique_ptr<StartupState> state = runStartup(folder, *dialogs);
    if (!state) return 1;

    QuitOnSignals quitOnSignals;
    net::Reactor reactor;
    RoomService service(reactor, state->settings, state->rooms,
                        makeWebListener(reactor, state->settings, *state->catalogue, state->rooms));
    std::unique_ptr<HeadlessConsole> console;
    std::unique_ptr<FrmMain> window;
    std::unique_ptr<RoomSetupController> roomSetup; // goes before the console it hides and shows
    if (headless) {
        console = std::make_unique<HeadlessConsole>(
            service, options.exitOnListenFailure ? ListenRetry::Policy::Exit : ListenRetry::Policy::Retry);
        console->open();
    } else {
        window = std::make_unique<FrmMain>(service, *dialogs, state->settings);
        roomSetup = std::make_unique<RoomSetupController>(*state->catalogue, *dialogs, window.get());
        window->setRoomSetupHook([&roomSetup] { roomSetup->openRoomSetup(); });
        window->setAboutHook([&roomSetup] { roomSetup->showAbout(); });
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
