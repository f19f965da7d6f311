#pragma once

#include "line/ShiftAccount.h"
#include "line/ShiftSettings.h"

#include <QDialog>
#include <QWidget>
#include <optional>

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace ambrel {

// The shift under way as pictures: its states along its time, and its stop
// minutes by reason (Pareto).
class ShiftChartWidget : public QWidget {
    Q_OBJECT
public:
    explicit ShiftChartWidget(QWidget* parent = nullptr);
    void show(const std::optional<ShiftTimes>& shift);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<ShiftTimes> m_shift;
};

// Defines the shifts, their breaks, the ideal cycle, the stop time and the
// reasons for a stop; or turns the shifts off.
class ShiftsDialog : public QDialog {
    Q_OBJECT
public:
    ShiftsDialog(const ShiftSettings& settings, QWidget* parent = nullptr);
    // What was chosen, checked; nothing (with a message shown) when the text is no plan.
    std::optional<ShiftSettings> settings(QString* problem = nullptr) const;
    void accept() override;

    QCheckBox* CheckBoxEnabled;
    QLineEdit* EditShifts;
    QLineEdit* EditBreaks;
    QDoubleSpinBox* SpinIdealCycle; // 0: learned
    QSpinBox* SpinStopAfter;
    QPlainTextEdit* MemoReasons;
};

} // namespace ambrel
