// webvoice: the browser client of roomhost rooms, and its bridge to the voice port.
#include "platform/process/QuitOnSignals.h"
#include "webvoice/WebVoiceBridge.h"

#include <QCoreApplication>
#include <QTextStream>

// Parses the options, starts the bridge and runs the event loop until it quits. The exit code is 0
// for help, 2 for bad options and 1 when the bridge cannot start.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using namespace korvel::webvoice;
    const WebVoiceOptions options = parseWebVoiceOptions(app.arguments());
    if (options.help) {
        QTextStream(stdout) << webVoiceUsage();
        return 0;
    }
    if (!options.error.isEmpty()) {
        QTextStream(stderr) << "webvoice: " << options.error << '\n' << webVoiceUsage();
        return 2;
    }
    // Declared after app, so it is destroyed first, with its sessions and sockets, while the
    // application object still exists.
    WebVoiceBridge bridge(options);
    QString error;
    if (!bridge.start(&error)) {
        QTextStream(stderr) << "webvoice: " << error << '\n';
        return 1;
    }
    korvel::QuitOnSignals quit;
    QTextStream(stdout) << "webvoice: " << bridge.address() << " (rooms of " << options.voiceHost << ':'
                        << options.voicePort << ")" << Qt::endl;
    return app.exec();
}
