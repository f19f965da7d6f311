// Cost of one graph step (append a point, drop the oldest, refit both axes,
// redraw) with 10^3 .. 10^7 points held, for our chart and, when installed
// (scripts/install-deps --bench), for QCustomPlot and Qt Charts, compared
// alike: each a shown 800x400 window, one paint per step through the event
// loop, a 1-px pen without antialiasing, each library fed as its
// documentation has it for streaming data (QCustomPlot: addData,
// removeBefore and a queued replot; Qt Charts: one replace() per step), the
// libraries' steps interleaved, repeated, median and range printed, and a
// time cap per library and size that says when it was hit. Also the memory
// our chart needs per point, and the view operations (wheel zoom, pan, hover
// readout) beside QCustomPlot's wheel zoom.
#include "BenchSupport.h"
#include "graph/PointsCsv.h"
#include "ui/graph/ChartWidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>

#ifdef AMBREL_HAVE_QCUSTOMPLOT
#include <qcustomplot.h>
#endif
#ifdef AMBREL_HAVE_QTCHARTS
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QValueAxis>
#endif

using namespace ambrel;

namespace {

constexpr int Width = 800;
constexpr int Height = 400;

// One slow wave across the points held plus some scale noise, so that every
// size draws a picture of the same shape.
qint64 g_held = 1;
// Values run from 100 to 916: at i = g_held / 4 the sine is 1 and gives 900, and the noise adds 0
// to 16. The wave is g_held points long, so g_held must be set to the point count before a chart
// is filled. Indexes from g_held on, as the appended points have, begin the next wave.
double sample(qint64 i)
{
    return 500 + 400 * std::sin(6.283185 * double(i) / double(g_held)) + double((i * 7919) % 17);
}

// Average milliseconds of one step over `steps` steps.
double timeSteps(int steps, const std::function<void(qint64)>& step, qint64 from)
{
    // The index begins at `from`: steps that append pass the held count, so their points follow
    // those already stored, and steps that only need a counter pass 0. `steps` must be above zero,
    // since the total is divided by it.
    const double w0 = bench::wallSeconds();
    for (int k = 0; k < steps; ++k)
        step(from + k);
    return (bench::wallSeconds() - w0) / steps * 1e3;
}

// Counts the paints a widget gets: a step is done once its paint is.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// A chart in the comparison: a shown window with `held` points, and one
// step (new data, a refit, a paint asked for through the event loop).
struct Contender {
    QString name;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<PaintCounter> painted;
    std::function<void(qint64)> change; // the data of step i, the repaint asked for
};

// One step, timed: the change, then the event loop until the paint is done.
double timedStep(Contender& c, qint64 i)
{
    const int before = c.painted->paints;
    QElapsedTimer t;
    t.start();
    c.change(i);
    while (c.painted->paints == before)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    return double(t.nsecsElapsed()) / 1e6;
}

void showAndSettle(Contender& c, QWidget* paintedWidget)
{
    c.painted = std::make_unique<PaintCounter>(paintedWidget);
    c.window->resize(Width, Height);
    c.window->show();
    for (int k = 0; k < 5 || c.painted->paints == 0; ++k) // the first picture, drawn whole, is no step
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::unique_ptr<Contender> oursContender(qint64 held, long long* bytesPerPoint)
{
    auto c = std::make_unique<Contender>();
    c->name = QStringLiteral("ours");
    auto chart = std::make_unique<ChartWidget>();
    ChartWidget* w = chart.get();
    const long long before = bench::residentBytes();
    for (qint64 i = 0; i < held; ++i)
        w->addPoint(sample(i), held);
    if (bytesPerPoint)
        *bytesPerPoint = bench::residentBytes() - before;
    c->window = std::move(chart);
    c->change = [w, held](qint64 i) { w->addPoint(sample(i), held); }; // it asks for its own repaint
    showAndSettle(*c, w);
    return c;
}

#ifdef AMBREL_HAVE_QCUSTOMPLOT
std::unique_ptr<Contender> customPlotContender(qint64 held)
{
    auto c = std::make_unique<Contender>();
    c->name = QStringLiteral("QCustomPlot");
    auto plot = std::make_unique<QCustomPlot>();
    QCustomPlot* p = plot.get();
    p->addGraph();
    p->graph(0)->setPen(QPen(Qt::blue, 1));
    p->setNotAntialiasedElements(QCP::aeAll);
    QVector<double> xs, ys;
    for (qint64 i = 0; i < held; ++i) {
        xs << double(i + 1);
        ys << sample(i);
    }
    p->graph(0)->setData(xs, ys, true);
    p->rescaleAxes();
    c->window = std::move(plot);
    c->change = [p, held](qint64 i) {
        p->graph(0)->addData(double(i + 1), sample(i));
        p->graph(0)->data()->removeBefore(double(i + 2 - held));
        p->rescaleAxes();
        p->replot(QCustomPlot::rpQueuedReplot);
    };
    showAndSettle(*c, p);
    return c;
}
#endif

#ifdef AMBREL_HAVE_QTCHARTS
std::unique_ptr<Contender> qtChartsContender(qint64 held)
{
    auto c = std::make_unique<Contender>();
    c->name = QStringLiteral("Qt Charts");
    auto* series = new QLineSeries;
    series->setPen(QPen(Qt::blue, 1));
    auto points = std::make_shared<QList<QPointF>>();
    points->reserve(held);
    for (qint64 i = 0; i < held; ++i)
        points->append(QPointF(double(i + 1), sample(i)));
    series->replace(*points);
    auto* chart = new QChart;
    chart->addSeries(series);
    chart->legend()->hide();
    auto* ax = new QValueAxis;
    auto* ay = new QValueAxis;
    chart->addAxis(ax, Qt::AlignBottom);
    chart->addAxis(ay, Qt::AlignLeft);
    series->attachAxis(ax);
    series->attachAxis(ay);
    auto view = std::make_unique<QChartView>(chart);
    view->setRenderHint(QPainter::Antialiasing, false);
    QChartView* v = view.get();
    c->window = std::move(view);
    c->change = [series, points, ax, ay](qint64 i) {
        points->removeFirst();
        points->append(QPointF(double(i + 1), sample(i)));
        double lo = 1e300, hi = -1e300;
        for (const QPointF& p : *points) { // Qt Charts has no fit of its own
            lo = std::min(lo, p.y());
            hi = std::max(hi, p.y());
        }
        series->replace(*points); // one rebuild of its line, as its documentation advises for many points
        ax->setRange(points->first().x(), points->last().x());
        ay->setRange(lo, hi);
    };
    showAndSettle(*c, v->viewport());
    return c;
}
#endif

struct Spread {
    double median = 0, low = 0, high = 0;
    int steps = 0;
    bool capped = false;
};

// The contenders' steps in turn, in rounds, each round a mean per step;
// a library whose steps pass the cap takes no more.
std::vector<Spread> compare(std::vector<std::unique_ptr<Contender>>& cs, qint64 held, int rounds,
                            int stepsPerRound, double capSeconds)
{
    std::vector<std::vector<double>> means(cs.size());
    std::vector<double> spent(cs.size(), 0);
    std::vector<int> steps(cs.size(), 0);
    std::vector<bool> capped(cs.size(), false);
    qint64 at = held;
    for (int r = 0; r < rounds; ++r)
        for (size_t c = 0; c < cs.size(); ++c) {
            if (capped[c])
                continue;
            double sum = 0;
            int n = 0;
            for (; n < stepsPerRound; ++n) {
                sum += timedStep(*cs[c], at++);
                if (spent[c] + sum > capSeconds * 1000) {
                    capped[c] = true;
                    ++n;
                    break;
                }
            }
            spent[c] += sum;
            steps[c] += n;
            means[c].push_back(sum / n);
        }
    std::vector<Spread> out;
    for (size_t c = 0; c < cs.size(); ++c) {
        std::vector<double> m = means[c];
        std::sort(m.begin(), m.end());
        Spread s;
        s.median = m[m.size() / 2];
        s.low = m.front();
        s.high = m.back();
        s.steps = steps[c];
        s.capped = capped[c];
        out.push_back(s);
    }
    return out;
}

// A step as the window makes it (the frame's tare and weight limit kept as
// channels) with some of what can be drawn beside the net weight: the weight
// limit, Qn, T1 and T2 as lines ("lines"), tare and weight limit as channels
// with their legend ("channels"), axis titles ("titles"); none of it ("").
// The tare changes with each container (every 100 points), the limit every
// 10,000. The charts take their steps in turn, each step timed alone, so that
// a shared machine's slow moments fall on all of them alike; milliseconds per
// step, one figure per chart.
std::vector<double> oursBeside(qint64 held, const QStringList& partsEach)
{
    std::vector<std::unique_ptr<ChartWidget>> charts;
    auto add = [&](ChartWidget& chart, qint64 i) {
        chart.addPoint(sample(i), held, 0, double(100 + (i / 100) % 50), double(1000 + (i / 10000) % 3));
    };
    for (const QString& parts : partsEach) {
        auto chart = std::make_unique<ChartWidget>();
        chart->resize(Width, Height);
        for (qint64 i = 0; i < held; ++i)
            add(*chart, i);
        if (parts.contains(QLatin1String("lines")))
            chart->setReferenceLines({{"limit", 1000, Qt::darkGreen},
                                      {"Qn", 1000, Qt::black},
                                      {"T1", 985, Qt::darkYellow},
                                      {"T2", 970, Qt::red}});
        if (parts.contains(QLatin1String("channels"))) {
            chart->setChannelShown(ChartWidget::Channel::Tare, true);
            chart->setChannelShown(ChartWidget::Channel::WeightLimit, true);
        }
        chart->setAxisTitles(parts.contains(QLatin1String("titles")));
        charts.push_back(std::move(chart));
    }
    QImage image(Width, Height, QImage::Format_RGB32);
    for (auto& chart : charts) // the first picture, drawn whole, is not a step
        chart->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const int steps =
        qEnvironmentVariableIntValue("CHART_STEPS") > 0 ? qEnvironmentVariableIntValue("CHART_STEPS") : 2000;
    std::vector<double> seconds(charts.size());
    for (int k = 0; k < steps; ++k)
        for (size_t c = 0; c < charts.size(); ++c) {
            const double w0 = bench::wallSeconds();
            add(*charts[c], held + k);
            charts[c]->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            seconds[c] += bench::wallSeconds() - w0;
        }
    std::vector<double> ms;
    for (double s : seconds)
        ms.push_back(s / steps * 1e3);
    return ms;
}

// The view operations, each with its redraw, with `held` points: a wheel
// step (alternately in and out, the pointer moving), a pan step of a drag, a
// hover readout. Milliseconds each.
struct ViewCosts {
    double wheel = 0, pan = 0, hover = 0, liveZoomed = 0;
};

ViewCosts viewOperations(qint64 held)
{
    ChartWidget chart;
    chart.resize(Width, Height);
    for (qint64 i = 0; i < held; ++i)
        chart.addPoint(sample(i), held, 1'700'000'000'000 + i * 7);
    chart.setMouseTools(true);
    QImage image(Width, Height, QImage::Format_RGB32);
    auto redraw = [&] { chart.render(&image, QPoint(), QRegion(), QWidget::DrawChildren); };
    redraw();
    const QRect plot = chart.plotRect();
    const int steps = 200;
    auto wheelAt = [&](int x, int delta) {
        QWheelEvent e(QPointF(x, plot.center().y()), QPointF(x, plot.center().y()), QPoint(),
                      QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&chart, &e);
    };
    auto mouse = [&](QEvent::Type type, int x, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(x, plot.center().y()), QPointF(x, plot.center().y()),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&chart, &e);
    };
    ViewCosts c;
    for (int k = 0; k < 8; ++k) // into the middle of the points, a few steps in
        wheelAt(plot.center().x(), 120);
    c.wheel = timeSteps(
        steps,
        [&](qint64 k) {
            wheelAt(plot.left() + int(k * 37 % plot.width()), k % 2 ? -120 : 120);
            redraw();
        },
        0);
    mouse(QEvent::MouseButtonPress, plot.center().x(), Qt::LeftButton);
    c.pan = timeSteps(
        steps,
        [&](qint64 k) {
            mouse(QEvent::MouseMove, plot.center().x() + (k % 2 ? 0 : 25), Qt::LeftButton);
            redraw();
        },
        0);
    mouse(QEvent::MouseButtonRelease, plot.center().x(), Qt::NoButton);
    c.hover = timeSteps(
        steps,
        [&](qint64 k) {
            mouse(QEvent::MouseMove, plot.left() + int(k * 53 % plot.width()), Qt::NoButton);
            redraw();
        },
        0);
    // Live and zoomed: the view moves on with every point.
    c.liveZoomed = timeSteps(
        steps,
        [&](qint64 i) {
            chart.addPoint(sample(i), held, 1'700'000'000'000 + i * 7);
            redraw();
        },
        held);
    return c;
}

#ifdef AMBREL_HAVE_QCUSTOMPLOT
// QCustomPlot's own wheel zoom, with its replot, at `held` points.
double customPlotWheel(qint64 held)
{
    QCustomPlot plot;
    plot.resize(Width, Height);
    plot.show();
    plot.addGraph();
    QVector<double> xs, ys;
    for (qint64 i = 0; i < held; ++i) {
        xs << double(i + 1);
        ys << sample(i);
    }
    plot.graph(0)->setData(xs, ys, true);
    plot.rescaleAxes();
    plot.setInteractions(QCP::iRangeZoom | QCP::iRangeDrag);
    plot.axisRect()->setRangeZoom(Qt::Horizontal);
    plot.replot(QCustomPlot::rpImmediateRefresh);
    QImage image(Width, Height, QImage::Format_RGB32);
    const QPointF at(Width / 2.0, Height / 2.0);
    return timeSteps(
        50,
        [&](qint64 k) {
            QWheelEvent e(at, at, QPoint(), QPoint(0, k % 2 ? -120 : 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
            QApplication::sendEvent(&plot, &e);
            plot.replot(QCustomPlot::rpImmediateRefresh);
            plot.render(&image);
        },
        0);
}

#endif

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform says of every window shown that it cannot pass on size hints: not a figure.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        if (!text.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    QApplication app(argc, argv);
    const qint64 sizes[] = {1000, 100000, 1000000, 10000000};
    std::map<qint64, double> our, qcp, qtc;
    std::map<qint64, long long> bytes;
    // CHART_ONLY_OURS=1 leaves the other libraries out (for profiling our own paint).
    [[maybe_unused]] const bool others = !qEnvironmentVariableIsSet("CHART_ONLY_OURS");
    // CHART_BESIDE=parts times only that part at 10^7 points ("channels", say), for profiling it.
    if (const QString parts = qEnvironmentVariable("CHART_BESIDE"); !parts.isEmpty()) {
        g_held = 10000000;
        const std::vector<double> ms = oursBeside(g_held, {QString(), parts});
        std::printf("10^7 points: none %.3f ms, %s %.3f ms (%+.0f%%)\n", ms[0], qPrintable(parts), ms[1],
                    100.0 * (ms[1] - ms[0]) / ms[0]);
        return 0;
    }
    const int rounds =
        qEnvironmentVariableIntValue("CHART_ROUNDS") > 0 ? qEnvironmentVariableIntValue("CHART_ROUNDS") : 5;
    const double cap =
        qEnvironmentVariableIntValue("CHART_CAP_S") > 0 ? qEnvironmentVariableIntValue("CHART_CAP_S") : 60;
    std::printf(
        "ms per step (append + drop + refit + one paint of a shown %dx%d window through the event loop;\n"
        "1-px pen, no antialiasing; the libraries interleaved; median [low, high] of %d rounds;\n"
        "at most %.0f s of steps per library and size)\n",
        Width, Height, rounds, cap);
    std::printf("%10s %26s %26s %26s\n", "points", "ours", "QCustomPlot", "Qt Charts");
    for (qint64 n : sizes) {
        long long b = 0;
        g_held = n;
        std::vector<std::unique_ptr<Contender>> cs;
        cs.push_back(oursContender(n, &b));
        bytes[n] = b;
#ifdef AMBREL_HAVE_QCUSTOMPLOT
        if (others)
            cs.push_back(customPlotContender(n));
#endif
#ifdef AMBREL_HAVE_QTCHARTS
        if (others)
            cs.push_back(qtChartsContender(n));
#endif
        const int steps = n >= 10000000 ? 4 : n >= 1000000 ? 10 : 40;
        const std::vector<Spread> got = compare(cs, n, rounds, steps, cap);
        std::printf("%10lld", static_cast<long long>(n));
        for (const QString& lib :
             {QStringLiteral("ours"), QStringLiteral("QCustomPlot"), QStringLiteral("Qt Charts")}) {
            size_t c = 0;
            while (c < cs.size() && cs[c]->name != lib)
                ++c;
            if (c == cs.size()) {
                std::printf(" %26s", "n/a");
                continue;
            }
            const Spread& s = got[c];
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.3f [%.3f, %.3f]%s", s.median, s.low, s.high,
                          s.capped ? " cap" : "");
            std::printf(" %26s", cell);
            (lib == u"ours" ? our : lib == u"QCustomPlot" ? qcp : qtc)[n] = s.median;
        }
        std::printf("\n");
    }
    std::printf("ours at 10^7 / ours at 10^3:        %.2f\n", our[10000000] / our[1000]);
    // CHART_COMPARE_ONLY=1: the comparison alone (its block of figures).
    const bool compareOnly = qEnvironmentVariableIsSet("CHART_COMPARE_ONLY");
    for (qint64 n : {qint64(1000), qint64(1000000), qint64(10000000)}) {
        if (qcp.count(n))
            std::printf("QCustomPlot / ours at 10^%d:         %.1f x\n", int(std::log10(double(n)) + 0.5),
                        qcp[n] / our[n]);
        if (qtc.count(n))
            std::printf("Qt Charts / ours at 10^%d:           %.1f x\n", int(std::log10(double(n)) + 0.5),
                        qtc[n] / our[n]);
    }
    if (compareOnly)
        return 0;
    std::printf("\nms per step with what is drawn beside the net weight (%dx%d; extra: against none)\n",
                Width, Height);
    std::printf("%10s %10s %18s %18s %18s %18s\n", "points", "none", "4 lines", "2 channels", "axis titles",
                "all");
    for (qint64 n : {qint64(1000), qint64(1000000), qint64(10000000)}) {
        g_held = n;
        const std::vector<double> ms =
            oursBeside(n, {QString(), "lines", "channels", "titles", "lines channels titles"});
        std::printf("%10lld %10.3f", static_cast<long long>(n), ms[0]);
        for (size_t k = 1; k < ms.size(); ++k)
            std::printf("   %7.3f (%+5.0f%%)", ms[k], 100.0 * (ms[k] - ms[0]) / ms[0]);
        std::printf("\n");
    }
    std::printf("\nms per view operation, with its redraw (%dx%d)\n", Width, Height);
    std::printf("%10s %12s %12s %12s %14s\n", "points", "wheel step", "pan step", "hover", "live, zoomed");
    for (qint64 n : {qint64(100000), qint64(1000000), qint64(10000000)}) {
        g_held = n;
        const ViewCosts c = viewOperations(n);
        std::printf("%10lld %12.3f %12.3f %12.3f %14.3f\n", static_cast<long long>(n), c.wheel, c.pan,
                    c.hover, c.liveZoomed);
    }
#ifdef AMBREL_HAVE_QCUSTOMPLOT
    if (others) {
        g_held = 1000000;
        std::printf("QCustomPlot wheel step at 10^6:     %.3f ms\n", customPlotWheel(1000000));
    }
#endif
    {
        // Export: the points in view as CSV, 10^7 of them (written nowhere: the cost of making the text).
        WeightSeries series;
        StepSeries tare, limit;
        for (qint64 i = 0; i < 10000000; ++i) {
            series.append(sample(i), 1765866506000 + i * 100);
            tare.add(double(i + 1), double(100 + (i / 100) % 50));
        }
        limit.add(1, 1000);
        qint64 bytesOut = 0;
        const double w0 = bench::wallSeconds();
        writePointsCsv(series, 0, series.count(), tare, limit, [&](const QByteArray& piece) {
            bytesOut += piece.size();
            return true;
        });
        const double s = bench::wallSeconds() - w0;
        std::printf("points CSV of 10^7 points:          %.2f s, %.0f MB, %.0f MB/s\n", s,
                    double(bytesOut) / 1e6, double(bytesOut) / 1e6 / s);
    }
    std::printf("resident growth per point, 10^6:    %.2f bytes\n", double(bytes[1000000]) / 1e6);
    std::printf("resident growth per point, 10^7:    %.2f bytes\n", double(bytes[10000000]) / 1e7);
    return 0;
}
