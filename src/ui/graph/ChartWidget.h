#pragma once

#include "graph/ChartView.h"
#include "graph/StepSeries.h"
#include "graph/TimeTicks.h"
#include "graph/Trace.h"
#include "graph/WeightSeries.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QStaticText>
#include <QWidget>

namespace ambrel {

// What lies across a chart's plot beside the lines' runs.
struct PlotLayers {
    int thickness = 0, dashOn = 0, dashOff = 0;   // device pixels
    std::vector<int> rows, columns;               // grid lines, plot pixels
    std::vector<std::pair<int, QRgb>> references; // dashed rows
    bool operator==(const PlotLayers& o) const;
};

// The net-weight chart: one blue line over automatically fitted axes. Each
// pixel column draws the exact lowest and highest point that falls into it, so
// a paint costs the same whatever the number of points held.
//
// The picture is kept in an image of our own and brought up to date when a
// paint is due: while the grid and the lines across stay where they are, only
// the pixel columns whose runs moved are drawn again; otherwise the line's
// previous pixels are wiped, the new ones set directly and grid and border
// redrawn over the plot. The axis labels are drawn only when they change.
// The paint itself is one copy of that image.
class ChartWidget : public QWidget {
    Q_OBJECT
public:
    explicit ChartWidget(QWidget* parent = nullptr);

    WeightSeries& series() { return m_series; }
    const WeightSeries& series() const { return m_series; }

    // WeightSeries::add, then a repaint in due course.
    void addPoint(double y, qint64 maxPoints, qint64 timeMs = 0);
    // The same with the frame's tare and weight limit, kept as channels that
    // can be shown beside the net weight.
    void addPoint(double y, qint64 maxPoints, qint64 timeMs, double tare, double weightLimit);
    void clearPoints();

    // Beside the net weight, by choice (none at first: the chart is one line).
    enum class Channel { Tare, WeightLimit };
    void setChannelShown(Channel channel, bool shown);
    const StepSeries& channel(Channel channel) const { return m_channels[int(channel)]; }
    // Lines across the plot at fixed weights, named at the plot's right edge:
    // the machine's weight limit, a product's Qn, T1 and T2.
    struct ReferenceLine {
        QString name;
        double value = 0;
        QColor colour;
        bool operator==(const ReferenceLine&) const = default;
    };
    void setReferenceLines(std::vector<ReferenceLine> lines);
    const std::vector<ReferenceLine>& referenceLines() const { return m_references; }
    // Axis titles with their units (off at first, as the chart always was).
    void setAxisTitles(bool on);
    // The names of the lines in the legend, drawn once more than one line is shown.
    QStringList legend() const;
    // Where each reference line's name stands, as last painted.
    std::vector<QRect> referenceLabelRects() const;
    // The held points [from, to) the view shows.
    std::pair<qint64, qint64> pointsInView() const;
    // The chart as it is on screen, drawn in vector strokes and text (for SVG).
    void paintVector(QPainter& p);

    // Paused, the view holds still while points keep coming; live, it shows
    // the newest.
    void setPaused(bool paused);
    bool paused() const { return m_view.paused(); }
    // Every point held, live, y fitted: the default view.
    void resetView();
    const ChartView& view() const { return m_view; }
    // Whether the mouse zooms (wheel; Ctrl+wheel: y), pans (drag), returns
    // to the whole range (double click) and reads the point under it (hover).
    void setMouseTools(bool on);
    bool mouseTools() const { return m_mouseTools; }
    void setXAxisMode(XAxisMode mode);
    XAxisMode xAxisMode() const { return m_axisMode; }
    // Where "seconds" count from: the time the link was connected.
    void setTimeOrigin(qint64 ms);

    // The point the readout names, and its text; -1 and empty without one.
    qint64 readoutIndex() const { return m_readout; }
    QString readoutText() const;
    // Where the readout's box stands, inside the plot.
    QRect readoutRect() const;
    // The point number at a widget x, by the last paint's scale.
    double xAt(int widgetX) const;

    // The plot area inside the axes, in widget pixels.
    QRect plotRect() const;

    // The axis labels of the last paint: text and where it stands.
    struct AxisLabel {
        QString text;
        QRectF rect;
        bool onXAxis;
    };
    std::vector<AxisLabel> axisLabels();

signals:
    // The view was paused, zoomed, moved or reset by the mouse.
    void viewChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Label {
        QString text;
        QPoint at; // where the tick meets the axis
        bool onXAxis;
        bool operator==(const Label&) const = default;
    };

    // What a frame shows beside the net weight: the view's window with the
    // weights it takes in, the channels' columns and their rasterised runs.
    struct Beside {
        TraceWindow window;
        ColumnLayout layout;
        const std::vector<ColumnRun>* runs[2] = {nullptr, nullptr}; // the channels', when shown
        std::vector<std::pair<int, QColor>> referenceRows;          // plot rows
    };
    // The view's window taking in the reference lines and the channels as
    // the last frame showed them.
    TraceWindow besideWindow() const;
    // The trace of a plot of this size with what stands beside it; the y
    // axis fitted to the channels in view (traced again when they moved it).
    Trace traceWithBeside(Beside& b, int width, int height);
    // The names of the reference lines and the legend: where they stand (in
    // logical pixels of the widget) and what they say.
    struct Badge {
        QRect rect;
        QString text;
        QColor colour;
        bool legend = false;
    };
    std::vector<Badge> badges(const Trace& trace, QPointF origin, qreal dpr) const;
    void drawBadge(QPainter& p, const Badge& badge) const;
    // The badges of the frame just drawn, redrawn as pictures when they change.
    void placeBadges(const Trace& trace, QPointF origin, qreal dpr);
    void drawAxisTitles(QPainter& p, const QRect& plot);
    QString xAxisTitle() const;
    void fitMargins(const TraceWindow& window);
    void updateFrame();
    void prepareFrame(const QSize& frameSize, qreal dpr, const QRect& plot);
    // The plot's pixels brought up to date: what moved is wiped, then grid,
    // border, reference lines, channels and the net weight are set again.
    void setPlotPixels(const QRect& plot, const Trace& trace, const Beside& beside,
                       const std::vector<int>& rows, const std::vector<int>& columns, qreal dpr);
    void drawLabels(const std::vector<Label>& labels, const QRect& plot);
    QRectF labelRect(const Label& label);
    const QStaticText& label(const QString& text);
    void viewMoved();
    void drawReadout(QPainter& p);
    QPointF readoutPoint() const;
    void findReadout(const QPoint& at);
    // The x ticks: point numbers and their labels.
    std::vector<std::pair<double, QString>> xAxisTicks(const Trace& trace, int maxTicks) const;
    // The x ticks of a time axis: labels and point numbers.
    std::vector<std::pair<double, QString>> timeAxisTicks(const Trace& trace, int maxTicks) const;

    WeightSeries m_series;
    QHash<QString, QStaticText> m_labels;
    ChartView m_view;
    bool m_mouseTools = false;
    XAxisMode m_axisMode = XAxisMode::Records;
    qint64 m_originMs = 0;
    Trace m_trace; // the last frame's scales (no runs)
    bool m_dragging = false;
    QPointF m_dragFrom;
    QPoint m_hover{-1, -1}; // the pointer over the plot, or -1
    qint64 m_readout = -1;  // held index of the point read out

    int m_leftMargin = 70, m_rightMargin = 16; // as wide as the labels need
    int m_bottomMargin = 28;
    StepSeries m_channels[2];
    bool m_channelShown[2] = {false, false};
    std::vector<ReferenceLine> m_references;
    std::vector<Badge> m_badges;                          // as last placed
    std::vector<double> m_badgeKey;                       // what they were placed for
    std::vector<std::pair<QImage, QPoint>> m_badgeImages; // the same, drawn
    std::vector<ColumnRun> m_drawnChannelRuns[2];         // in the frame, per plot column
    Range m_channelFit;                                   // the last frame's, for the margins
    bool m_axisTitles = false;

    QImage m_frame;                     // the picture, in device pixels
    bool m_stale = true;                // the series changed since the frame was drawn
    QRect m_framePlot;                  // plot rectangle the frame was drawn with, device pixels
    std::vector<ColumnRun> m_drawnRuns; // line pixels in the frame, per plot column
    PlotLayers m_drawnLayers;           // as the frame has them
    bool m_frameBlank = true;           // a new picture, nothing drawn in its plot yet
    std::vector<Label> m_drawnLabels;   // axis labels in the frame
};

} // namespace ambrel
