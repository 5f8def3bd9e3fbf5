// Fuzzes the portal's request parsing: requested file, named values and URL decoding.
#include "FuzzSupport.h"
#include "newserver/web/RequestParsing.h"
#include "platform/text/CodePage.h"

#include <cstdlib>

using namespace korvel::roomhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString request = korvel::text::decode(fuzz::bytes(data, size));
    for (bool full : {false, true}) {
        const std::optional<QString> file =
            GetRequestFile(request, full, QStringLiteral("c:\\web\\"), QStringLiteral("index.htm"));
        // Only ASCII letters are lowered; the web root keeps its case.
        if (file && !full)
            for (QChar c : *file)
                if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) std::abort();
    }
    (void)GetRequestValue(QStringLiteral("id"), request);
    (void)GetRequestValue(QStringLiteral("ID"), request);
    // A name taken from the request itself.
    const qsizetype eq = request.indexOf(QLatin1Char('='));
    if (eq > 0) (void)GetRequestValue(request.left(qMin<qsizetype>(eq, 16)), request);
    (void)UrlDecode(request);
    (void)RequestTarget(request);
    const QString trimmed = TrimBlanks(request);
    if (trimmed.size() > request.size()) std::abort();
    return 0;
}
