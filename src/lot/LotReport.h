#pragma once

#include "ControlChart.h"
#include "Lot.h"
#include "LotBook.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <memory>
#include <vector>

class QIODevice;

namespace ambrel {

// The rules a lot is judged by, and the sampling plan of an inspector's
// reference test for a lot of its size, in words (lots.csv and the report).
QString lotRuleSetText();
QString samplingPlanText(const ReferencePlan& plan);

// The lots as CSV: a caption line, then one line per lot. CR LF line ends.
QByteArray lotCsvHeader();
QByteArray lotCsvLine(const QString& machine, const LotVerdict& lot);
// A lot's ID, stable and unique: "<machine>/lot/<first package's start, UTC>"
// (the same in the lots CSV, the report and the published record).
QString lotId(const QString& machine, const LotVerdict& lot);
// The name of a lot's PDF report, from its first fill's start in local
// time to the millisecond: the same for a live run and for saved logs.
QString lotReportName(const LotVerdict& lot);
// A text cell of a CSV line (RFC 4180: quoted when it holds a comma, a quote,
// CR or LF, quotes doubled), guarded against spreadsheet formulas: one that
// begins with = + - @ tab or CR gets a leading apostrophe.
QString csvTextCell(const QString& text);
// "PASS" or "FAIL", and the rules failed.
QString lotVerdictText(const LotVerdict& lot);

// What the fill report shows of the lots: the product and its limits, the
// lot under way (figures so far, give-away, Cpk, target advice from the
// fills of its target in `fills`), or that none is.
QStringList lotUnderWayLines(const Product& product, const LotBook* book, const FillStats& fills);
// A closed lot in one line, its times local as the fill table shows them.
QString closedLotLine(const LotVerdict& lot);

// The figures of a lot as name and value pairs, as the report shows them.
std::vector<std::pair<QString, QString>> lotFigures(const LotVerdict& lot, const QString& machine = {});

// The control chart into a rectangle of a painter (screen or page): the
// packages in order, centre line and control limits, Qn, T1 and T2; points
// that broke a rule in red.
void drawLotChart(QPainter& p, const QRectF& area, const QuantityLimits& limits, const ControlChart& chart);

// The application object of a program without a window: one that can draw
// with fonts (offscreen, no display needed) when it is to write lot reports.
std::unique_ptr<QCoreApplication> headlessApplication(int& argc, char** argv, bool drawsReports);

// A printable report of one lot (A4 PDF): product, Qn, target, TNE, T1, T2,
// period, machine, the figures, the verdict and the control chart. Needs a
// GUI application object (fonts); throws IoError when the file cannot be written.
void writeLotPdf(const QString& fileName, const QString& machine, const LotVerdict& lot);
// The same report into a device (drawn in memory, to be written whole).
void writeLotPdf(QIODevice& device, const QString& machine, const LotVerdict& lot);

} // namespace ambrel
