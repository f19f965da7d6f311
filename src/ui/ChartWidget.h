#pragma once

#include "graph/WeightSeries.h"

#include <QHash>
#include <QStaticText>
#include <QWidget>

namespace ambrel {

// The net-weight chart: one blue line over automatically fitted axes. Each
// pixel column draws the exact lowest and highest point that falls into it, so
// a paint costs the same whatever the number of points held.
class ChartWidget : public QWidget {
    Q_OBJECT
public:
    explicit ChartWidget(QWidget* parent = nullptr);

    WeightSeries& series() { return m_series; }
    const WeightSeries& series() const { return m_series; }

    // Appends one point numbered after the last and drops the oldest once more
    // than maxPoints are held (one per call at most).
    void addPoint(double y, qint64 maxPoints);
    void clearPoints();

    // The plot area inside the axes, in widget pixels.
    QRect plotRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QStaticText& label(double value);

    WeightSeries m_series;
    QHash<double, QStaticText> m_labels;
};

} // namespace ambrel
