// palcast_host: embeds the control chat in a window and registers the user given on the command line.
#include "client/widgets/PalcastEntry.h"
#include "client/widgets/chat.h"
#include "hosts/common/HostCommandLine.h"
#include "hosts/common/HostDisplay.h"
#include "platform/wave/EndProcess.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QMainWindow>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

using korvel::palcast::chat;

namespace {

// Turns the command line into a text of key=value lines, opens a window and creates the chat
// control in it from that text once the event loop runs. Bad arguments, a missing display or an
// unreadable file end the program with status 2 before the window is built. Errors the control
// reports later are kept in a status that outranks the loop's own result, and main passes the
// outcome to endProcess.
bool readSecret(const QString& path, QString* out) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    *out = QString::fromUtf8(f.readAll()).trimmed();
    return true;
}

// Appends one line per call, for example "relayport=701"; the newline parts it from the next
// setting.
void addSetting(QString& settings, const char* key, const QString& value) {
    settings += QLatin1String(key) + u'=' + value + u'\n';
}

int run(int argc, char** argv) {
    // --help and usage errors need no display; only the windows do.
    const bool display = korvel::hosts::displayReachable();
    // Declared before the window so that it is destroyed after it: widgets need a living
    // application object.
    const std::unique_ptr<QCoreApplication> app = korvel::hosts::makeHostApplication(argc, argv, display);
    QCoreApplication::setApplicationName(QStringLiteral("palcast_host"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Hosts the palcast voice control in a window."));
    cli.addHelpOption();
    cli.addPositionalArgument(QStringLiteral("registration"),
                              QStringLiteral("user%room, assigned to UpdateInterval once the control is up"));
    QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Relay and directory host."),
                              QStringLiteral("host"));
    QCommandLineOption port(QStringLiteral("relay-port"), QStringLiteral("Relay port (default 701)."),
                            QStringLiteral("port"));
    QCommandLineOption driver(QStringLiteral("driver"),
                              QStringLiteral("ODBC driver name (default sql server)."),
                              QStringLiteral("name"));
    QCommandLineOption login(QStringLiteral("login"), QStringLiteral("Directory login (default sa)."),
                             QStringLiteral("name"));
    QCommandLineOption password(QStringLiteral("password-file"),
                                QStringLiteral("File holding the directory password."),
                                QStringLiteral("file"));
    QCommandLineOption connection(
        QStringLiteral("connection-file"),
        QStringLiteral("File holding a whole directory connection text (replaces the "
                       "one built from server, driver, login and password)."),
        QStringLiteral("file"));
    const korvel::hosts::AudioOptions audio;
    cli.addOptions(QList<QCommandLineOption>{server, port, driver, login, password, connection} +
                   audio.all());
    // Ends the program itself on --help or an unknown option, so the code below sees only options
    // that parsed.
    cli.process(*app);
    if (const int end = korvel::hosts::checkArguments(cli, audio, "palcast_host"); end >= 0) return end;
    if (!display) return korvel::hosts::noDisplay("palcast_host");

    // Secrets come from files, never from the command line where every user of the machine can read them.
    QString settings;
    // Only options that were given are written. One left out is missing from the text rather than
    // present with an empty value.
    if (cli.isSet(server)) addSetting(settings, "server", cli.value(server));
    if (cli.isSet(port)) addSetting(settings, "relayport", cli.value(port));
    if (cli.isSet(driver)) addSetting(settings, "driver", cli.value(driver));
    if (cli.isSet(login)) addSetting(settings, "login", cli.value(login));
    // Both options name a file, and it is the trimmed content that goes into the settings, not the
    // path.
    for (const auto& [option, key] :
         {std::pair{&password, "password"}, std::pair{&connection, "connection"}}) {
        if (!cli.isSet(*option)) continue;
        QString value;
        if (!readSecret(cli.value(*option), &value)) {
            // The message names the path only; the content never reaches stderr.
            std::fprintf(stderr, "palcast_host: cannot read %s\n", qPrintable(cli.value(*option)));
            return 2;
        }
        addSetting(settings, key, value);
    }
    const korvel::wave::WaveSettings wave = korvel::hosts::waveSettings(cli, audio);
    // Written without an isSet test because the option has a default, so there is always a value,
    // "qt" or "wav".
    addSetting(settings, "backend", wave.backend);
    if (cli.isSet(audio.input)) addSetting(settings, "wavein", wave.inputFile);
    if (cli.isSet(audio.output)) addSetting(settings, "waveout", wave.outputFile);
    if (cli.isSet(audio.inputDevice)) addSetting(settings, "inputdevice", wave.inputDevice);
    if (cli.isSet(audio.outputDevice)) addSetting(settings, "outputdevice", wave.outputDevice);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("palcast"));
    auto* page = new QWidget(&window);
    auto* layout = new QVBoxLayout(page);
    window.setCentralWidget(page);
    window.show();

    // The lambdas below hold this and other locals by reference. That works because they run
    // inside app->exec(), before run returns.
    int status = 0;
    const QString registration = cli.positionalArguments().constFirst();
    // Creation waits for the relay connection while the loop runs, so it runs from inside the loop.
    QTimer::singleShot(0, &window, [&] {
        // Zeroed, so the message printed on failure is a valid, empty string even if no reason was
        // filled in.
        char why[512] = {};
        // The temporary from toUtf8() lives until the end of this statement, so the pointer stays
        // valid for the whole call.
        QWidget* created = palcast_create_chat(page, settings.toUtf8().constData(), why, int(sizeof why));
        // qobject_cast gives null for a null pointer as well as for another type, so one test
        // covers both.
        auto* control = qobject_cast<chat*>(created);
        if (!control) {
            std::fprintf(stderr, "palcast_host: %s\n", why);
            // exit() takes effect only while the loop is running, which holds here because the
            // timer fired from it.
            QCoreApplication::exit(2);
            return;
        }
        layout->addWidget(control, 0, Qt::AlignCenter);
        QObject::connect(control, &chat::hostError, app.get(), [&](const QString& description) {
            std::fprintf(stderr, "palcast_host: %s\n", qPrintable(description));
            window.statusBar()->showMessage(description);
            // The window stays open after an error. When the user closes it the loop returns 0,
            // and this value still makes the program end with 2.
            status = 2;
        });
        // Two hosts side by side tell their users apart by the caption.
        QObject::connect(control, &chat::UpdateIntervalChanged, &window, [&] {
            // "ann%12" gives user "ann" and room "12". value() returns an empty string for a
            // missing part, so a text without "%" shows an empty room instead of failing.
            const QStringList parts = registration.split(u'%');
            const QString user = parts.value(0).trimmed(), room = parts.value(1).trimmed();
            window.setWindowTitle(QStringLiteral("palcast - %1（房间 %2）").arg(user, room));
            window.statusBar()->showMessage(QStringLiteral("已登记：%1，房间 %2").arg(user, room));
        });
        // Comes last, so that an error or a change signalled during the assignment already finds
        // its handler connected.
        control->setUpdateInterval(registration);
    });
    const int rc = app->exec();
    // A creation failure leaves status at 0 and arrives through rc, as the 2 given to exit().
    return status ? status : rc;
}

} // namespace

int main(int argc, char** argv) {
    // run has returned by then, so its window and application object are already destroyed.
    korvel::wave::endProcess(run(argc, argv));
}
