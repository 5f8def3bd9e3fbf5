// G.711 mu-law, the browser side's audio format: 8 kHz, one byte a sample, 64 kbit/s.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <vector>

namespace korvel::webvoice {

quint8 muLawEncode(qint16 sample);
qint16 muLawDecode(quint8 code);

QByteArray muLawEncode(const qint16* samples, qsizetype count);
// Appends the decoded samples to out.
void muLawDecode(const QByteArray& codes, std::vector<qint16>* out);

} // namespace korvel::webvoice
