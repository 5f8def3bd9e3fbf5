// voice: the management server with its operator console, or headless with --headless.
#include "platform/dialogs/Dialogs.h"
#include "platform/net/EventLoop.h"
#include "platform/process/BrokenPipes.h"
#include "platform/process/QuitOnSignals.h"
#include "platform/ui/QtDialogs.h"
#include "server/ManagementServer.h"
#include "server/OperationLog.h"
#include "server/Options.h"
#include "server/windows/main_window.h"
#ifdef KORVEL_VOICE_CONSOLE
#include "server/console/Console.h"
#endif

#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <memory>

namespace {

// A window system is there to open windows on (or a platform was named, as tests do).
bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char** argv) {
    using namespace korvel::voice;
    // Output piped into a reader that ends (| head, | tee) must not end the server with it.
    korvel::ignoreBrokenPipes();
    // Options are read before any application object exists: help, usage errors and the choice of
    // windows need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const Options options = parseOptions(arguments);
    if (!options.error.isEmpty()) {
        QTextStream(stderr) << "voice: " << options.error << "\n" << helpText();
        return 2;
    }
    if (options.help) {
        QTextStream(stdout) << helpText();
        return 0;
    }
    bool headless = options.headless;
    if (!headless && !displayAvailable()) {
        std::fputs("voice: no display found; running headless\n", stderr);
        headless = true;
    }
    korvel::useServerEventDispatcher(headless);
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    ServerOptions serverOptions;
    serverOptions.programFolder =
        options.programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : options.programFolder;
    serverOptions.port = options.port;
    // With windows the operator starts the service again; without, it is tried again or the program ends.
    if (options.exitOnListenFailure)
        serverOptions.listenPolicy = korvel::ListenRetry::Policy::Exit;
    else if (headless)
        serverOptions.listenPolicy = korvel::ListenRetry::Policy::Retry;

    korvel::QuitOnSignals quitOnSignals;
    std::unique_ptr<korvel::ui::Dialogs> dialogs;
    if (headless)
        dialogs = std::make_unique<korvel::ui::HeadlessDialogs>();
    else
        dialogs = std::make_unique<korvel::ui::QtDialogs>();

    ManagementServer server(serverOptions, *dialogs);
    QObject::connect(&server, &ManagementServer::endProgram, app.get(),
                     [](int status) { QCoreApplication::exit(status); });

    std::unique_ptr<korvel::voice::main> window;
    if (headless) {
        QObject::connect(&server.log(), &OperationLog::entryAdded, app.get(), [](const QString& entry) {
            QString line = entry;
            line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            QTextStream out(stdout);
            out << line;
            out.flush();
            // A pipe or the journal would otherwise see the log only when the program ends.
            std::fflush(stdout);
        });
    } else {
        window = std::make_unique<korvel::voice::main>(server, *dialogs);
        static_cast<korvel::ui::QtDialogs*>(dialogs.get())->setParent(window.get());
        QObject::connect(window.get(), &korvel::voice::main::exitConfirmed, app.get(),
                         [] { QCoreApplication::exit(0); });
#ifdef KORVEL_VOICE_CONSOLE
        installConsole(*window, server, *dialogs);
#endif
        window->show();
    }

    if (const int status = server.start_up()) return status;
    return app->exec();
}
