// Option parsing for webvoice: "--name value" or "--name=value".
#include "webvoice/WebVoiceOptions.h"

#include "platform/process/OptionWalk.h"

#include <QHostAddress>

namespace korvel::webvoice {

// Turns the command line into a WebVoiceOptions and checks that the values fit together. Problems
// are returned in its error field, so the caller must look at help and error before using the
// rest. This loopback test decides whether plain HTTP is allowed; host names other than
// "localhost" do not parse as addresses and count as not loopback.
bool isLoopback(const QString& address) {
    if (address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress a(address);
    return !a.isNull() && a.isLoopback();
}

WebVoiceOptions parseWebVoiceOptions(const QStringList& arguments) {
    WebVoiceOptions o;
    OptionWalk w(arguments);
    while (w.next()) {
        if (w.is(QLatin1String("--help")) || w.is(QLatin1String("-h")))
            o.help = true;
        else if (w.is(QLatin1String("--voice-host")))
            w.value(&o.voiceHost);
        else if (w.is(QLatin1String("--voice-port")))
            w.wholeNumber(&o.voicePort, 1, 65535);
        else if (w.is(QLatin1String("--listen")))
            w.value(&o.listen);
        else if (w.is(QLatin1String("--port")))
            w.wholeNumber(&o.port, 1, 65535);
        else if (w.is(QLatin1String("--cert")))
            w.value(&o.certFile);
        else if (w.is(QLatin1String("--key")))
            w.value(&o.keyFile);
        else if (w.is(QLatin1String("--max-per-address")))
            w.wholeNumber(&o.maxPerAddress, 1, 500);
        else if (w.is(QLatin1String("--max-connections")))
            w.wholeNumber(&o.maxConnections, 1, 500);
        else
            w.unknown();
    }
    o.error = w.error();
    // Help wins over a parse error, and a parse error over the checks below, which would otherwise
    // replace its message.
    if (o.help || !o.error.isEmpty()) return o;
    // Zero means the option was not given. The port defaults to the next one up, so voice port
    // 5000 gives 5001, while 65535 would give 65536, which is no valid port. The pair check
    // precedes the loopback check because tls() looks at the certificate alone: a lone --key is
    // then reported as a missing partner.
    if (o.voicePort == 0)
        o.error = QStringLiteral("--voice-port is required");
    else if (o.port == 0 && o.voicePort == 65535)
        o.error = QStringLiteral("--port is required when the voice port is 65535");
    else if (o.certFile.isEmpty() != o.keyFile.isEmpty())
        o.error = QStringLiteral("--cert and --key go together");
    else if (!o.tls() && !isLoopback(o.listen))
        o.error = QStringLiteral("without --cert and --key webvoice listens on a loopback address only "
                                 "(browsers give a page the microphone only over HTTPS, or on this machine)");
    return o;
}

// Printed for --help and after an option error. The defaults in the text are written out by hand,
// so a change in WebVoiceOptions or in the ranges above must be repeated here.
QString webVoiceUsage() {
    return QStringLiteral(
        "Usage: webvoice --voice-port P [options]\n"
        "Serves the browser voice client and bridges each browser to roomhost's voice port, one ordinary\n"
        "voice client per browser connection.\n"
        "  --voice-host H         roomhost's voice host (default 127.0.0.1)\n"
        "  --voice-port P         roomhost's voice port ([Web] Dataport)\n"
        "  --listen A             address to listen on (default 127.0.0.1); other than a loopback\n"
        "                         address only with --cert and --key\n"
        "  --port N               port to listen on (default: the voice port + 1)\n"
        "  --cert FILE            PEM certificate (chain) for HTTPS and WSS\n"
        "  --key FILE             PEM private key of the certificate\n"
        "  --max-per-address N    browser connections from one address (default 8)\n"
        "  --max-connections N    browser connections in all (default and most 500)\n"
        "  --help                 show this text\n"
        "SIGINT and SIGTERM end it cleanly.\n");
}

} // namespace korvel::webvoice
