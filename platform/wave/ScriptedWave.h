// The `scripted` backend for tests: forwards to another backend and makes named calls fail on cue.
#pragma once

#include "platform/wave/WaveApi.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>

namespace korvel::wave {

// Holds a script of failures and a record of what was called, around a backend it doesn't own. A
// test adds rules with failCall, hands this object to the code under test as its WaveApi, and
// reads calls, count and written afterwards. Rules, log and counts are separate state: clearing
// the rules or the log leaves the counts running.
class ScriptedWave : public WaveApi {
public:
    explicit ScriptedWave(WaveApi& inner) : m_inner(inner) {}

    // The `occurrence`-th call (1-based) of `call`, or every one when 0, returns `code` without reaching
    // the backend underneath.
    void failCall(const QString& call, MMRESULT code, int occurrence = 0);
    // Occurrence numbers don't start again here. If waveInStart has been called three times, the
    // next call is number 4, and a new rule for occurrence 1 can no longer match.
    void clearFailures() { m_rules.clear(); }
    // Called after each call with its name and result.
    void setHook(std::function<void(const QString& call, MMRESULT rc)> hook) { m_hook = std::move(hook); }

    // "name" for each successful call and "name=rc" for each failed one, in order.
    const QStringList& calls() const { return m_calls; }
    // Empties the log only; count() and written() keep what they have.
    void clearCalls() { m_calls.clear(); }
    // Calls since construction, including those failed by a rule; 0 for a name not called yet,
    // where at() alone would throw.
    int count(const QString& call) const { return m_counts.count(call) ? m_counts.at(call) : 0; }
    // The bytes of every buffer handed to waveOutWrite, in order.
    const QList<QByteArray>& written() const { return m_written; }

    MMRESULT waveInOpen(HWAVEIN* phwi, quint32 uDeviceID, const WAVEFORMATEX* pwfx, quintptr dwCallback,
                        quintptr dwInstance, quint32 fdwOpen) override;
    MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveInStart(HWAVEIN hwi) override;
    MMRESULT waveInStop(HWAVEIN hwi) override;
    MMRESULT waveInReset(HWAVEIN hwi) override;
    MMRESULT waveInClose(HWAVEIN hwi) override;
    MMRESULT waveOutOpen(HWAVEOUT* phwo, quint32 uDeviceID, const WAVEFORMATEX* pwfx, quintptr dwCallback,
                         quintptr dwInstance, quint32 fdwOpen) override;
    MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveOutReset(HWAVEOUT hwo) override;
    MMRESULT waveOutClose(HWAVEOUT hwo) override;
    MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                           const WAVEFORMATEX* pwfxDst, const void* pwfltr, quintptr dwCallback,
                           quintptr dwInstance, quint32 fdwOpen) override;
    MMRESULT acmStreamSize(HACMSTREAM has, quint32 cbInput, quint32* pdwOutputBytes,
                           quint32 fdwSize) override;
    MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwPrepare) override;
    MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwUnprepare) override;
    MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwConvert) override;
    MMRESULT acmStreamClose(HACMSTREAM has, quint32 fdwClose) override;
    // The queries from here on skip run, so they are neither counted nor logged. After a scripted
    // failure they still give the inner backend's own answer.
    quint32 lastError() const override { return m_inner.lastError(); }
    QString lastErrorSource() const override { return m_inner.lastErrorSource(); }
    bool outputCarriesOn() const override { return m_inner.outputCarriesOn(); }

private:
    MMRESULT run(const char* call, const std::function<MMRESULT()>& forward);

    struct Rule {
        MMRESULT code;
        int occurrence;
    };
    // A reference, so the wrapped backend must outlive this object.
    WaveApi& m_inner;
    // A multimap, so one call can have several rules, such as failing the 2nd and the 5th
    // waveOutWrite.
    std::multimap<QString, Rule> m_rules;
    std::map<QString, int> m_counts;
    QStringList m_calls;
    QList<QByteArray> m_written;
    std::function<void(const QString&, MMRESULT)> m_hook;
};

} // namespace korvel::wave
