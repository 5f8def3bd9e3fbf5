// korvel_palcast_host: embeds the control FrmMain in a window, as a page hosting it would.
#include "hosts/common/HostCommandLine.h"
#include "hosts/common/HostDisplay.h"
#include "platform/wave/EndProcess.h"
#include "serverclient/widgets/FrmMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

using korvel::serverclient::FrmMain;

namespace {

int run(int argc, char** argv) {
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
    if (const int end = korvel::hosts::checkArguments(cli, audio, "korvel_palcast_host"); end >= 0)
        return end;
    if (!display) return korvel::hosts::noDisplay("korvel_palcast_host");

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
    // The caption and the status line follow the connection: two hosts side by side tell their users
    // apart, and a kick or a stopped server shows as such. A connection that is down can be tried again.
    auto* retry = new QPushButton(QStringLiteral("重新连接"), &window);
    window.statusBar()->addPermanentWidget(retry);
    const auto showLink = [&window, control, retry] {
        const korvel::serverclient::LinkStatus& link = control->linkStatus();
        window.setWindowTitle(link.caption(QStringLiteral("Korvel_Palcast")));
        window.statusBar()->showMessage(link.text());
        // Wide enough for the whole line beside the button and for the caption (the window only grows).
        const QFontMetrics fm(window.font());
        const int needed = qMax(fm.horizontalAdvance(link.text()) + retry->sizeHint().width(),
                                fm.horizontalAdvance(window.windowTitle()) + 8 * fm.height()) +
                           4 * fm.height();
        if (window.width() < needed) window.resize(needed, window.height());
        using State = korvel::serverclient::LinkStatus::State;
        retry->setEnabled(link.state == State::ConnectFailed || link.state == State::Disconnected);
    };
    QObject::connect(control, &FrmMain::linkStatusChanged, &window, showLink);
    showLink();
    if (!control->setWaveSettings(korvel::hosts::waveSettings(cli, audio))) return 1;
    window.show();

    const QString text = cli.positionalArguments().constFirst();
    QObject::connect(retry, &QPushButton::clicked, control,
                     [control, text] { control->setConnectServer(text); });
    // The assignment waits for the connection while the loop runs, so it runs from inside the loop.
    QTimer::singleShot(0, control, [&] {
        if (!control->setConnectServer(text)) QCoreApplication::exit(status ? status : 2);
    });
    const int rc = app->exec();
    return status ? status : rc;
}

} // namespace

int main(int argc, char** argv) {
    korvel::wave::endProcess(run(argc, argv));
}
