// Fuzzes the servers' double-byte decoder and the byte cutter with arbitrary unit bytes.
#include "FuzzSupport.h"
#include "platform/text/CodePage.h"

#include <cstdlib>

using namespace korvel::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = fuzz::bytes(data, size);
    const std::optional<QString> failing = bytes2BSTR(in, LoneLead::Fail);
    const std::optional<QString> dropping = bytes2BSTR(in, LoneLead::Drop);
    if (!dropping) std::abort(); // dropping a lone lead never fails
    if (failing && *failing != *dropping) std::abort();
    if (dropping->size() > in.size()) std::abort();
    const int limit = size ? data[0] : 0;
    const QByteArray cut = truncateBytes(in, limit);
    if (cut.size() > limit || !in.startsWith(cut)) std::abort();
    // A cut never leaves half a character behind.
    if (cut.size() < in.size() && failing && !bytes2BSTR(cut, LoneLead::Fail)) std::abort();
    (void)decode(in);
    (void)encode(*dropping);
    return 0;
}
