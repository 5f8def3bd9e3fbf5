// korvel_palcast_host: embeds the control FrmMain in a window, as a page hosting it would.
#include "hosts/common/HostCommandLine.h"
#include "hosts/common/HostDisplay.h"
#include "serverclient/widgets/FrmMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

using korvel::serverclient::FrmMain;

int main(int argc, char** argv) {
    // --help and usage errors need no display; only the windows do.
    const bool display = korvel::hosts::displayReachable();
    const std::unique_ptr<QCoreApplication> app = korvel::hosts::makeHostApplication(argc, argv, display);
    QCoreApplication::setApplicationName(QStringLiteral("korvel_palcast_host"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Hosts the Korvel_Palcast voice control in a window."));
    cli.addHelpOption();
    cli.addPositionalArgument(QStringLiteral("connection"),
                              QStringLiteral("user#server host#server port#room, assigned to ConnectServer"));
    const korvel::hosts::AudioOptions audio;
    cli.addOptions(audio.all());
    cli.process(*app);
    if (!korvel::hosts::acceptArguments(cli, audio, "korvel_palcast_host")) return 2;
    if (!display) return korvel::hosts::noDisplay("korvel_palcast_host");
    const QString backend = cli.value(audio.backend);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Korvel_Palcast"));
    auto* page = new QWidget(&window);
    auto* layout = new QVBoxLayout(page);
    // Created through the library's class factory, as any host would.
    auto* control = qobject_cast<FrmMain*>(Korvel_Palcast_CreateFrmMain(page));
    if (!control) return 1;
    layout->addWidget(control, 0, Qt::AlignCenter);
    window.setCentralWidget(page);

    int status = 0;
    QObject::connect(control, &FrmMain::hostError, app.get(), [&](int number, const QString& description) {
        std::fprintf(stderr, "korvel_palcast_host: error %d: %s\n", number, qPrintable(description));
        status = 2;
    });
    QObject::connect(control, &FrmMain::ConnectServerChanged, &window,
                     [&] { window.statusBar()->showMessage(QStringLiteral("已登录")); });
    if (!control->setAudioBackend(backend, cli.value(audio.input), cli.value(audio.output))) return 1;
    window.show();

    const QString text = cli.positionalArguments().constFirst();
    // The assignment waits for the connection while the loop runs, so it runs from inside the loop.
    QTimer::singleShot(0, control, [&] {
        if (!control->setConnectServer(text)) QCoreApplication::exit(status ? status : 2);
    });
    const int rc = app->exec();
    return status ? status : rc;
}
