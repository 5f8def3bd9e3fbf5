// Codec benchmark: 325-byte frames encoded and decoded per second on one core, through the converter calls.
#include "platform/wave/AcmConverter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace korvel::wave;
using Clock = std::chrono::steady_clock;

namespace {

WAVEFORMATEX pcm() {
    WAVEFORMATEX f;
    // One byte per sample at 8000 samples per second, so the 1600-byte slices used below last 200
    // ms.
    f.wFormatTag = 1, f.nChannels = 1, f.nSamplesPerSec = 8000, f.nAvgBytesPerSec = 8000, f.nBlockAlign = 1,
    f.wBitsPerSample = 8;
    return f;
}
WAVEFORMATEX gsm() {
    // A 65-byte block at 1625 bytes per second lasts 40 ms, which is 320 samples; the two extra
    // bytes hold that count, 0x0140, low byte first. Five blocks make a 325-byte frame of 200 ms.
    WAVEFORMATEX f;
    f.wFormatTag = 49, f.nChannels = 1, f.nSamplesPerSec = 8000, f.nAvgBytesPerSec = 1625, f.nBlockAlign = 65,
    f.cbSize = 2, f.extra[0] = 0x40, f.extra[1] = 0x01;
    return f;
}

// Converts `frames` slices and returns seconds spent.
double run(AcmConverter& acm, HACMSTREAM s, std::vector<quint8>& src, quint32 srcLen,
           std::vector<quint8>& dst, int frames) {
    ACMSTREAMHEADER h;
    h.cbStruct = sizeof h;
    h.cbSrcLength = srcLen;
    h.pbDst = dst.data();
    h.cbDstLength = quint32(dst.size());
    h.pbSrc = src.data();
    // The header is prepared once, outside the timed part, and the loop then moves only its source
    // pointer.
    acm.acmStreamPrepareHeader(s, &h, 0);
    const size_t slices = src.size() / srcLen;
    const auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        // The source is read in a circle: 80000 bytes give 50 slices of 1600, so pass 50 starts
        // again at slice 0. The source must hold at least one slice, or the remainder would divide
        // by zero. Each pass overwrites the same destination.
        h.pbSrc = src.data() + (size_t(i) % slices) * srcLen;
        acm.acmStreamConvert(s, &h, ACM_STREAMCONVERTF_BLOCKALIGN);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    acm.acmStreamUnprepareHeader(s, &h, 0);
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
    // Ten seconds of a speech-like signal, so the encoder's search does real work.
    std::vector<quint8> pcmData(80000);
    for (size_t i = 0; i < pcmData.size(); ++i)
        pcmData[i] = quint8(128 + 50 * std::sin(i * 0.031) * std::sin(i * 0.0007) + 20 * std::sin(i * 0.29) +
                            (i * 2654435761u >> 28));
    AcmConverter acm;
    HACMSTREAM enc = 0, dec = 0;
    const WAVEFORMATEX p = pcm(), g = gsm();
    acm.acmStreamOpen(&enc, 0, &p, &g, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    acm.acmStreamOpen(&dec, 0, &g, &p, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);

    // Dividing first gives whole frames: 50 slices become 50 * 325 = 16250 bytes of encoded data.
    std::vector<quint8> gsmData(pcmData.size() / 1600 * 325), frame(325), slice(1600);
    for (size_t f = 0; f < pcmData.size() / 1600; ++f) { // the frames the decoder will read
        ACMSTREAMHEADER h;
        h.cbStruct = sizeof h;
        h.pbSrc = pcmData.data() + f * 1600, h.cbSrcLength = 1600;
        h.pbDst = gsmData.data() + f * 325, h.cbDstLength = 325;
        acm.acmStreamPrepareHeader(enc, &h, 0);
        acm.acmStreamConvert(enc, &h, ACM_STREAMCONVERTF_BLOCKALIGN);
    }

    // A tenth of the frames runs first with its time thrown away, so cold caches do not count in
    // the measured pass.
    run(acm, enc, pcmData, 1600, frame, frames / 10); // warm-up
    const double encSecs = run(acm, enc, pcmData, 1600, frame, frames);
    run(acm, dec, gsmData, 325, slice, frames / 10);
    const double decSecs = run(acm, dec, gsmData, 325, slice, frames);

    std::printf("frames: %d of 325 bytes (200 ms, 1600 samples each), one core\n", frames);
    // Each frame stands for 0.2 s of sound. If 20000 frames took 2 s, this would print 10000
    // frames/s, 100 us per frame and 2000x real time.
    std::printf("encode: %.0f frames/s, %.1f us per frame, %.0fx real time\n", frames / encSecs,
                encSecs / frames * 1e6, frames * 0.2 / encSecs);
    std::printf("decode: %.0f frames/s, %.1f us per frame, %.0fx real time\n", frames / decSecs,
                decSecs / frames * 1e6, frames * 0.2 / decSecs);
    return 0;
}
