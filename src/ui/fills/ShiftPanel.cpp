/*
 * Draws the shift under way and lets a user edit the shift plan. The chart keeps its own copy of
 * the last times handed to it and paints from that copy alone, so it shows nothing new until
 * show() is called again. The dialog fills its fields from the settings it is given, and
 * settings() turns the fields back into settings. OK runs that same conversion first, so the
 * dialog closes as accepted only with choices that form a plan.
 */
#include "ui/fills/ShiftPanel.h"

#include "shiftfiles/ShiftPdf.h"
#include "ui/common/Messages.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSpinBox>

namespace ambrel {

ShiftChartWidget::ShiftChartWidget(QWidget* parent) : QWidget(parent) { setMinimumSize(200, 120); }

void ShiftChartWidget::show(const std::optional<ShiftTimes>& shift)
{
    m_shift = shift;
    update();
}

void ShiftChartWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    if (!m_shift) {
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("no shift under way"));
        return;
    }
    // The timeline in the upper third, the Pareto below it.
    const QRectF area = QRectF(rect()).adjusted(6, 6, -6, -6);
    const double fh = QFontMetricsF(font()).height();
    // Five text lines at least, so that the timeline stays legible in a low pane. With a text
    // height of 16 and an area 300 high it gets max(80, 100) = 100; at 108 high it gets 80, which
    // leaves 20 for the Pareto after the gap of 8.
    const QRectF line(area.left(), area.top(), area.width(), std::max(fh * 5, area.height() / 3));
    drawShiftTimeline(p, line, *m_shift);
    drawStopPareto(
        p,
        QRectF(area.left(), line.bottom() + fh * 0.5, area.width(), area.bottom() - line.bottom() - fh * 0.5),
        *m_shift);
}

ShiftsDialog::ShiftsDialog(const ShiftSettings& s, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Shifts"));
    auto* form = new QFormLayout(this);
    CheckBoxEnabled = new QCheckBox(QStringLiteral("Count the line's shifts"), this);
    CheckBoxEnabled->setChecked(s.enabled);
    EditShifts = new QLineEdit(s.shiftsText(), this);
    EditShifts->setPlaceholderText(
        QStringLiteral("06:00 Early, 14:00 Late, 22:00 Night (empty: a day is one period)"));
    EditBreaks = new QLineEdit(s.breaksText(), this);
    EditBreaks->setPlaceholderText(QStringLiteral("10:00-10:15, 18:00-18:30"));
    SpinIdealCycle = new QDoubleSpinBox(this);
    SpinIdealCycle->setRange(0, 86400);
    SpinIdealCycle->setDecimals(3);
    SpinIdealCycle->setSpecialValueText(QStringLiteral("learned from the fastest sustained rate"));
    // Set after the range and the decimals, since a spin box rounds and clamps a value to those in
    // force. 1500 ms shows as 1.500; no ideal cycle becomes 0, the minimum, where the special text
    // stands instead of a number.
    SpinIdealCycle->setValue(s.idealCycleMs ? double(*s.idealCycleMs) / 1000.0 : 0);
    SpinStopAfter = new QSpinBox(this);
    SpinStopAfter->setRange(1, 86400);
    // Whole seconds: 90500 ms shows as 90, and anything under a second is raised to the minimum of
    // 1.
    SpinStopAfter->setValue(int(s.stopAfterMs / 1000));
    MemoReasons = new QPlainTextEdit(s.reasons.join(u'\n'), this);
    MemoReasons->setTabChangesFocus(true);
    form->addRow(CheckBoxEnabled);
    form->addRow(QStringLiteral("Shifts begin at"), EditShifts);
    form->addRow(QStringLiteral("Planned breaks"), EditBreaks);
    form->addRow(QStringLiteral("Ideal cycle, s"), SpinIdealCycle);
    form->addRow(QStringLiteral("A stop after no fill for, s"), SpinStopAfter);
    form->addRow(QStringLiteral("Reasons for a stop (one a line)"), MemoReasons);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &ShiftsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
    resize(560, sizeHint().height());
}

std::optional<ShiftSettings> ShiftsDialog::settings(QString* problem) const
{
    return ShiftSettings::fromChoices(CheckBoxEnabled->isChecked(), EditShifts->text(), EditBreaks->text(),
                                      SpinIdealCycle->value(), SpinStopAfter->value(),
                                      MemoReasons->toPlainText().split(u'\n'), problem);
}

void ShiftsDialog::accept()
{
    QString problem;
    // On a problem the dialog stays open with the text as typed, to be corrected.
    if (!settings(&problem)) {
        showMessage(this, QStringLiteral("Shifts: %1").arg(problem));
        return;
    }
    QDialog::accept();
}

} // namespace ambrel
