#pragma once

#include "line/ShiftAccount.h"
#include "lot/Lot.h"

#include <QPainter>
#include <QRectF>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

class QIODevice;

namespace ambrel {

// A shift's figures as name and value pairs, each saying how it was made,
// as the Shift pane and the shift report show them.
std::vector<std::pair<QString, QString>> shiftFigureRows(const ShiftTimes& shift, const ShiftFigures& figures,
                                                         bool cycleLearned,
                                                         const std::optional<Product>& product);
// The colour of a state on the timeline.
QColor lineStateColour(LineState state);
// The shift's states along its time, a bar of colours, with a legend below.
void drawShiftTimeline(QPainter& p, const QRectF& area, const ShiftTimes& shift);
// The stop minutes by reason, largest first, with the running share as a
// line (a Pareto chart); "no stops" when there are none.
void drawStopPareto(QPainter& p, const QRectF& area, const ShiftTimes& shift);

// A shift's ID: "<machine>/shift/<day>/<name>" (no machine: "shift/<day>/<name>").
QString shiftId(const QString& machine, const ShiftTimes& shift);
// The name of a shift's PDF report: "shift-<its start, local>-<name>.pdf".
QString shiftReportName(const ShiftTimes& shift);
// The report of one shift (A4 PDF): its figures, the timeline of the states,
// the Pareto of stop reasons, the stops and the lots of the shift with their
// verdicts. Needs a GUI application object (fonts).
void writeShiftPdf(QIODevice& device, const QString& machine, const ShiftTimes& shift,
                   const ShiftFigures& figures, bool cycleLearned, const std::optional<Product>& product,
                   const QString& chainPosition);

} // namespace ambrel
