// Failure injection and a call log over any backend.
#include "platform/wave/ScriptedWave.h"

namespace korvel::wave {

// Puts a script between a caller and another backend. The wave and acm methods below pass their
// own name and a forwarding lambda to run, which counts the call, lets a matching rule answer in
// place of the backend, then logs the result and tells the hook. The name is the only link between
// a rule and a call, so failCall must be given exactly the method's name; a misspelt one matches
// nothing.
void ScriptedWave::failCall(const QString& call, MMRESULT code, int occurrence) {
    m_rules.insert({call, Rule{code, occurrence}});
}

// The count goes up before the rules are searched, so calls failed by a rule use up numbers too.
// With a rule for occurrence 3, calls 1 and 2 are forwarded, the third returns the rule's code and
// the fourth is forwarded again.
MMRESULT ScriptedWave::run(const char* call, const std::function<MMRESULT()>& forward) {
    const QString name = QString::fromLatin1(call);
    const int n = ++m_counts[name];
    MMRESULT rc = MMSYSERR_NOERROR;
    bool failed = false;
    // Rules of one name come in the order they were added and the first match wins, so a rule with
    // occurrence 0 hides those added after it.
    auto [lo, hi] = m_rules.equal_range(name);
    for (auto it = lo; it != hi; ++it) {
        if (it->second.occurrence == 0 || it->second.occurrence == n) {
            rc = it->second.code;
            // Kept apart from rc because a rule may carry MMSYSERR_NOERROR: the call then reports
            // success without reaching the backend.
            failed = true;
            break;
        }
    }
    if (!failed) rc = forward();
    m_calls.append(rc ? QStringLiteral("%1=%2").arg(name).arg(rc) : name);
    // Runs after the entry is logged and the search of m_rules is over, so a hook sees this call
    // in calls(), and rules it adds or clears affect later calls only.
    if (m_hook) m_hook(name, rc);
    return rc;
}

MMRESULT ScriptedWave::waveInOpen(HWAVEIN* phwi, quint32 d, const WAVEFORMATEX* f, quintptr c, quintptr i,
                                  quint32 o) {
    // Cleared up front because a rule's failure skips the backend, and the caller's handle would
    // otherwise keep its old value.
    if (phwi) *phwi = 0;
    return run("waveInOpen", [&] { return m_inner.waveInOpen(phwi, d, f, c, i, o); });
}
MMRESULT ScriptedWave::waveInPrepareHeader(HWAVEIN h, WAVEHDR* p, quint32 cb) {
    return run("waveInPrepareHeader", [&] { return m_inner.waveInPrepareHeader(h, p, cb); });
}
MMRESULT ScriptedWave::waveInUnprepareHeader(HWAVEIN h, WAVEHDR* p, quint32 cb) {
    return run("waveInUnprepareHeader", [&] { return m_inner.waveInUnprepareHeader(h, p, cb); });
}
MMRESULT ScriptedWave::waveInAddBuffer(HWAVEIN h, WAVEHDR* p, quint32 cb) {
    return run("waveInAddBuffer", [&] { return m_inner.waveInAddBuffer(h, p, cb); });
}
MMRESULT ScriptedWave::waveInStart(HWAVEIN h) {
    return run("waveInStart", [&] { return m_inner.waveInStart(h); });
}
MMRESULT ScriptedWave::waveInStop(HWAVEIN h) {
    return run("waveInStop", [&] { return m_inner.waveInStop(h); });
}
MMRESULT ScriptedWave::waveInReset(HWAVEIN h) {
    return run("waveInReset", [&] { return m_inner.waveInReset(h); });
}
MMRESULT ScriptedWave::waveInClose(HWAVEIN h) {
    return run("waveInClose", [&] { return m_inner.waveInClose(h); });
}
MMRESULT ScriptedWave::waveOutOpen(HWAVEOUT* phwo, quint32 d, const WAVEFORMATEX* f, quintptr c, quintptr i,
                                   quint32 o) {
    if (phwo) *phwo = 0;
    return run("waveOutOpen", [&] { return m_inner.waveOutOpen(phwo, d, f, c, i, o); });
}
MMRESULT ScriptedWave::waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* p, quint32 cb) {
    return run("waveOutPrepareHeader", [&] { return m_inner.waveOutPrepareHeader(h, p, cb); });
}
MMRESULT ScriptedWave::waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* p, quint32 cb) {
    return run("waveOutUnprepareHeader", [&] { return m_inner.waveOutUnprepareHeader(h, p, cb); });
}
MMRESULT ScriptedWave::waveOutWrite(HWAVEOUT h, WAVEHDR* p, quint32 cb) {
    return run("waveOutWrite", [&] {
        MMRESULT rc = m_inner.waveOutWrite(h, p, cb);
        // Only writes the backend accepted are recorded; one failed by a rule never gets here. The
        // bytes are copied, so the caller can refill its buffer afterwards.
        if (rc == MMSYSERR_NOERROR) m_written.append(QByteArray(p->lpData, p->dwBufferLength));
        return rc;
    });
}
MMRESULT ScriptedWave::waveOutReset(HWAVEOUT h) {
    return run("waveOutReset", [&] { return m_inner.waveOutReset(h); });
}
MMRESULT ScriptedWave::waveOutClose(HWAVEOUT h) {
    return run("waveOutClose", [&] { return m_inner.waveOutClose(h); });
}
MMRESULT ScriptedWave::acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* s,
                                     const WAVEFORMATEX* d, const void* fl, quintptr c, quintptr i,
                                     quint32 o) {
    // Same reason as for the wave handles: a scripted failure must not leave an old stream handle
    // behind.
    if (phas) *phas = 0;
    return run("acmStreamOpen", [&] { return m_inner.acmStreamOpen(phas, had, s, d, fl, c, i, o); });
}
MMRESULT ScriptedWave::acmStreamSize(HACMSTREAM has, quint32 in, quint32* out, quint32 f) {
    return run("acmStreamSize", [&] { return m_inner.acmStreamSize(has, in, out, f); });
}
MMRESULT ScriptedWave::acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* p, quint32 f) {
    return run("acmStreamPrepareHeader", [&] { return m_inner.acmStreamPrepareHeader(has, p, f); });
}
MMRESULT ScriptedWave::acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* p, quint32 f) {
    return run("acmStreamUnprepareHeader", [&] { return m_inner.acmStreamUnprepareHeader(has, p, f); });
}
MMRESULT ScriptedWave::acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* p, quint32 f) {
    return run("acmStreamConvert", [&] { return m_inner.acmStreamConvert(has, p, f); });
}
MMRESULT ScriptedWave::acmStreamClose(HACMSTREAM has, quint32 f) {
    return run("acmStreamClose", [&] { return m_inner.acmStreamClose(has, f); });
}

} // namespace korvel::wave
