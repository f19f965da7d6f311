#pragma once

#include "ControlChart.h"
#include "Lot.h"

#include <QByteArray>
#include <QString>
#include <vector>

namespace ambrel {

// The lots as CSV: a caption line, then one line per lot. CR LF line ends.
QByteArray lotCsvHeader();
QByteArray lotCsvLine(const LotVerdict& lot);
// "PASS" or "FAIL", and the rules failed.
QString lotVerdictText(const LotVerdict& lot);

// The figures of a lot as name and value pairs, as the report shows them.
std::vector<std::pair<QString, QString>> lotFigures(const LotVerdict& lot);

// A printable report of one lot (A4 PDF): product, Qn, target, TNE, T1, T2,
// period, machine, the figures, the verdict and the control chart. Needs a
// GUI application object (fonts); throws IoError when the file cannot be written.
void writeLotPdf(const QString& fileName, const QString& machine, const LotVerdict& lot);

} // namespace ambrel
