#pragma once

#include "graph/Trace.h"
#include "graph/WeightSeries.h"

#include <QHash>
#include <QImage>
#include <QStaticText>
#include <QWidget>

namespace ambrel {

// The net-weight chart: one blue line over automatically fitted axes. Each
// pixel column draws the exact lowest and highest point that falls into it, so
// a paint costs the same whatever the number of points held.
//
// The picture is kept in an image of our own and brought up to date when a
// paint is due: the line's previous pixels are wiped and the new ones set
// directly, grid and border are redrawn over the plot, and the axis labels
// only when they change. The paint itself is one copy of that image.
class ChartWidget : public QWidget {
    Q_OBJECT
public:
    explicit ChartWidget(QWidget* parent = nullptr);

    WeightSeries& series() { return m_series; }
    const WeightSeries& series() const { return m_series; }

    // WeightSeries::add, then a repaint in due course.
    void addPoint(double y, qint64 maxPoints);
    void clearPoints();

    // The plot area inside the axes, in widget pixels.
    QRect plotRect() const;

    // The axis labels of the last paint: text and where it stands.
    struct AxisLabel {
        QString text;
        QRectF rect;
        bool onXAxis;
    };
    std::vector<AxisLabel> axisLabels();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Label {
        double value;
        QPoint at; // where the tick meets the axis
        bool onXAxis;
        bool operator==(const Label&) const = default;
    };

    void fitMargins();
    void updateFrame();
    void drawLabels(const std::vector<Label>& labels, const QRect& plot);
    QRectF labelRect(const Label& label);
    const QStaticText& label(double value);

    WeightSeries m_series;
    QHash<double, QStaticText> m_labels;

    int m_leftMargin = 70, m_rightMargin = 16;  // as wide as the labels need

    QImage m_frame;                             // the picture, in device pixels
    bool m_stale = true;                        // the series changed since the frame was drawn
    QRect m_framePlot;                          // plot rectangle the frame was drawn with, device pixels
    std::vector<ColumnRun> m_drawnRuns;         // line pixels in the frame, per plot column
    std::vector<int> m_gridRows, m_gridColumns; // grid lines in the frame, plot pixels
    std::vector<Label> m_drawnLabels;           // axis labels in the frame
};

} // namespace ambrel
