#include "TestFiles.h"
#include "graph/AxisTicks.h"
#include "graph/PointsCsv.h"
#include "graph/StepSeries.h"
#include "graph/TimeTicks.h"
#include "graph/Trace.h"
#include "graph/WeightSeries.h"
#include "platform/OutputFiles.h"
#include "ui/common/Messages.h"
#include "ui/graph/ChartWidget.h"
#include "ui/graph/UnitGraph.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>
#include <random>

using namespace ambrel;

class TestGraph : public QObject {
    Q_OBJECT
    QTemporaryDir m_cwd;
    QStringList m_messages;

    static QStringList xLabels(ChartWidget& chart)
    {
        QStringList out;
        for (const ChartWidget::AxisLabel& l : chart.axisLabels())
            if (l.onXAxis)
                out << l.text;
        return out;
    }
    // A turn of the wheel over the chart, as the window system delivers it.
    static void wheel(ChartWidget& chart, const QPoint& at, int delta, Qt::KeyboardModifiers modifiers = {})
    {
        QWheelEvent event(QPointF(at), QPointF(chart.mapToGlobal(at)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&chart, &event);
    }
    // The pointer moved over the chart (with the buttons held), as the window system delivers it.
    static void move(ChartWidget& chart, const QPoint& at, Qt::MouseButtons buttons = {})
    {
        QMouseEvent event(QEvent::MouseMove, QPointF(at), QPointF(chart.mapToGlobal(at)), Qt::NoButton,
                          buttons, {});
        QApplication::sendEvent(&chart, &event);
    }
    static QByteArray testContent(const QString& name)
    {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir::setCurrent(m_cwd.path()));
        setMessageSink([this](const QString& m) { m_messages << m; });
    }
    void init() { m_messages.clear(); }

    void numberingAndTrimming()
    {
        TFormGraph graph([] { return QString(); });
        QCOMPARE(graph.SpinEditMaxXValues->value(), 100);
        for (int i = 1; i <= 150; ++i)
            graph.AddGraphPoint(i * 10.0 - 700);
        const WeightSeries& s = graph.Chart->series();
        QCOMPARE(s.count(), 100);
        QCOMPARE(s.firstX(), 51.0);
        QCOMPARE(s.lastX(), 150.0);
        QCOMPARE(s.y(0), 51 * 10.0 - 700);
        const Range r = s.range();
        QCOMPARE(r.min, -190.0); // net weight below zero is kept as it is
        QCOMPARE(r.max, 800.0);
    }

    void loweringTheMaximumTrimsOnePerPoint()
    {
        TFormGraph graph([] { return QString(); });
        for (int i = 0; i < 100; ++i)
            graph.AddGraphPoint(i);
        graph.SpinEditMaxXValues->setValue(10);
        for (int i = 0; i < 5; ++i)
            graph.AddGraphPoint(i);
        QCOMPARE(graph.Chart->series().count(), 100);
        graph.ButtonClearGraphClick();
        QCOMPARE(graph.StatusPanel->text(), QStringLiteral("Graph status : Cleared."));
        QCOMPARE(graph.Chart->series().count(), 0);
        graph.AddGraphPoint(3);
        QCOMPARE(graph.Chart->series().firstX(), 1.0);
        for (int i = 0; i < 20; ++i)
            graph.AddGraphPoint(i);
        QCOMPARE(graph.Chart->series().count(), 10);
        QCOMPARE(graph.Chart->series().lastX(), 21.0);
    }

    void columnsMatchBruteForce_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("points");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("width");
        QTest::newRow("random") << 0 << 100000 << 0 << 800;
        QTest::newRow("random after drops") << 0 << 100000 << 37123 << 613;
        QTest::newRow("steps") << 1 << 100000 << 5 << 800;
        QTest::newRow("fewer than columns") << 0 << 300 << 0 << 800;
        QTest::newRow("blocks per column") << 0 << 2000000 << 70001 << 700;
    }
    void columnsMatchBruteForce()
    {
        QFETCH(int, kind);
        QFETCH(int, points);
        QFETCH(int, dropped);
        QFETCH(int, width);
        WeightSeries s;
        std::vector<double> held;
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(-50000, 50000);
        for (int i = 0; i < points + dropped; ++i) {
            const double y = kind == 0 ? d(rng) : double((i / 997) % 5 * 1000 - (i % 3));
            s.append(y);
            held.push_back(y);
        }
        for (int i = 0; i < dropped; ++i)
            s.dropFirst();
        held.erase(held.begin(), held.begin() + dropped);
        QCOMPARE(s.count(), qint64(points));

        const auto cols = s.columns(width);
        const qint64 n = qint64(held.size());
        // Column starts lie within 1/64 of a column of where i * width / n says.
        for (int c = 0; c <= width; ++c) {
            const double exact = double(c) * double(n) / width;
            QVERIFY(std::abs(double(s.columnStart(c, width)) - exact) <=
                    std::max(1.0, double(n) / width / 64));
        }
        qint64 covered = 0;
        for (const ColumnSpan& c : cols) {
            // Brute force over the points of that column.
            double lo = 1e300, hi = -1e300;
            qint64 first = -1, last = -1;
            const qint64 start = s.columnStart(c.column, width), end = s.columnStart(c.column + 1, width);
            for (qint64 i = 0; i < n; ++i) {
                if (i < start || i >= end)
                    continue;
                if (first < 0)
                    first = i;
                last = i;
                lo = std::min(lo, held[size_t(i)]);
                hi = std::max(hi, held[size_t(i)]);
            }
            QVERIFY(first >= 0);
            QCOMPARE(c.range.min, lo);
            QCOMPARE(c.range.max, hi);
            QCOMPARE(c.first, held[size_t(first)]);
            QCOMPARE(c.last, held[size_t(last)]);
            covered += last - first + 1;
        }
        QCOMPARE(covered, qint64(held.size()));
        const Range all = s.range();
        QCOMPARE(all.min, *std::min_element(held.begin(), held.end()));
        QCOMPARE(all.max, *std::max_element(held.begin(), held.end()));
    }

    void columnRangesFollowScrollingAndClear()
    {
        // Enough points per column that column bounds sit on block boundaries
        // and most of them carry over from one step to the next.
        constexpr int Held = 200000, Width = 100;
        WeightSeries s;
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> d(-1000, 1000);
        auto checkAgainstFreshQueries = [&] {
            for (const ColumnSpan& c : s.columns(Width)) {
                const Range fresh =
                    s.range(s.columnStart(c.column, Width), s.columnStart(c.column + 1, Width));
                if (c.range.min != fresh.min || c.range.max != fresh.max)
                    return false;
            }
            return true;
        };
        for (int i = 0; i < Held; ++i)
            s.append(d(rng));
        QVERIFY(checkAgainstFreshQueries());
        // Clear numbers the points from the start again, so the new columns
        // have the old ones' bounds: nothing of the old data may come back.
        s.clear();
        for (int i = 0; i < Held; ++i)
            s.append(i % 1000 == 0 ? 9999 : 1);
        QVERIFY(checkAgainstFreshQueries());
        QCOMPARE(s.range().min, 1.0);
        for (int step = 0; step < 60; ++step) {
            // Spikes in the newest points must show in the last column at once.
            s.append(step % 2 ? 50000 + step : -50000 - step);
            s.dropFirst();
            QVERIFY2(checkAgainstFreshQueries(), qPrintable(QString("step %1").arg(step)));
        }
    }

    void traceCoversColumnExtremes()
    {
        // More points than columns: each column reaches from its highest to
        // its lowest point and back to the last point of the column before.
        constexpr int Width = 300, Height = 200;
        WeightSeries s;
        std::vector<double> held;
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> d(-300, 700);
        for (int i = 0; i < 100000; ++i) {
            const double y = i % 20000 < 10000 ? d(rng) : 2000 + i % 7; // noise, then a step up
            s.append(y);
            held.push_back(y);
        }
        const Trace t = traceSeries(s, Width, Height);
        QCOMPARE(t.y0, *std::min_element(held.begin(), held.end()));
        QCOMPARE(t.y1, *std::max_element(held.begin(), held.end()));
        QCOMPARE(t.x0, 1.0);
        QCOMPARE(t.x1, 100000.0);
        auto row = [&](double y) { return int(std::floor(t.yToPixel(y) + 0.5)); };
        for (int c = 0; c < Width; ++c) {
            const qint64 from = s.columnStart(c, Width), to = s.columnStart(c + 1, Width);
            const auto [lo, hi] = std::minmax_element(held.begin() + from, held.begin() + to);
            int top = row(*hi), bottom = row(*lo);
            if (c > 0) {
                top = std::min(top, row(held[size_t(from - 1)]));
                bottom = std::max(bottom, row(held[size_t(from - 1)]));
            }
            QCOMPARE(t.runs[size_t(c)], (ColumnRun{top, bottom}));
        }
    }

    void traceJoinsFewPoints_data()
    {
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<int>("width");
        QTest::newRow("one point") << QList<double>{5} << 50;
        QTest::newRow("flat") << QList<double>{3, 3, 3} << 50;
        QTest::newRow("steep") << QList<double>{0, 1000, -1000, 1000} << 50;
        QTest::newRow("zigzag at two points a column") << QList<double>{0, 9, 0, 9, 0, 9, 0, 9, 0, 9} << 5;
        QTest::newRow("one column wide") << QList<double>{1, 2, 3} << 1;
    }
    void traceJoinsFewPoints()
    {
        QFETCH(QList<double>, values);
        QFETCH(int, width);
        constexpr int Height = 100;
        WeightSeries s;
        for (double v : values)
            s.append(v);
        const Trace t = traceSeries(s, width, Height);
        auto column = [&](double x) { return int(std::floor(t.xToPixel(x) + 0.5)); };
        // Every point is covered where it falls...
        for (int i = 0; i < values.size(); ++i) {
            const int c = column(s.firstX() + i);
            const int r = int(std::floor(t.yToPixel(values[i]) + 0.5));
            QVERIFY2(c >= 0 && c < width, qPrintable(QString::number(c)));
            const ColumnRun& run = t.runs[size_t(c)];
            QVERIFY2(!run.empty() && run.top <= r && r <= run.bottom, qPrintable(QString("point %1").arg(i)));
        }
        // ...and the columns between the first and the last point form one
        // unbroken line: each run meets or overlaps the next.
        const int firstColumn = column(s.firstX()), lastColumn = column(s.lastX());
        for (int c = 0; c < firstColumn; ++c)
            QVERIFY(t.runs[size_t(c)].empty());
        for (int c = firstColumn; c < lastColumn; ++c) {
            const ColumnRun& a = t.runs[size_t(c)];
            const ColumnRun& b = t.runs[size_t(c + 1)];
            QVERIFY(!a.empty() && !b.empty());
            QVERIFY2(a.top <= b.bottom + 1 && b.top <= a.bottom + 1, qPrintable(QString("column %1").arg(c)));
        }
        for (int c = lastColumn + 1; c < width; ++c)
            QVERIFY(t.runs[size_t(c)].empty());
    }

    // With the weights zoomed (a fixed y range), points above or below it
    // are cut at the edge, not drawn along it at a weight they do not have.
    void traceCutsAtThePlotEdges_data()
    {
        QTest::addColumn<int>("perBlock"); // points at 1000 g, then 500 g, then 0 g
        QTest::addColumn<int>("width");
        QTest::newRow("few points") << 3 << 90;
        QTest::newRow("many points a column") << 1000 << 30;
    }
    void traceCutsAtThePlotEdges()
    {
        QFETCH(int, perBlock);
        QFETCH(int, width);
        constexpr int Height = 100;
        WeightSeries s;
        for (double v : {1000.0, 500.0, 0.0})
            for (int i = 0; i < perBlock; ++i)
                s.append(v);
        TraceWindow w = wholeSeries(s);
        w.fixedY = true;
        w.y0 = 400;
        w.y1 = 750;
        const Trace t = traceSeries(s, width, Height, w);
        auto columnOf = [&](qint64 i) { return int(std::floor(t.xToPixel(s.firstX() + double(i)) + 0.5)); };
        auto middle = [&](int block) { return columnOf(qint64(block) * perBlock + perBlock / 2); };
        QVERIFY(t.runs[size_t(middle(0))].empty()); // 1000 g: above the plot
        QVERIFY(t.runs[size_t(middle(2))].empty()); // 0 g: below it
        const ColumnRun& inside = t.runs[size_t(middle(1))];
        const int row = int(std::floor(t.yToPixel(500) + 0.5));
        QVERIFY(!inside.empty() && inside.top <= row && row <= inside.bottom && inside.top > 0 &&
                inside.bottom < Height - 1);
    }

    // ---- the view: pause, zoom, pan, read a point, time on the axis ----------

    void pauseKeepsRecording()
    {
        TFormGraph graph([] { return QString(); });
        graph.resize(800, 400);
        graph.show();
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        QApplication::setActiveWindow(&graph);
        for (int i = 1; i <= 200; ++i)
            graph.AddGraphPoint(i, 1765866506000 + i * 100);
        // Space on a control that uses it is that control's.
        const bool mouse = graph.CheckBoxMouse->isChecked();
        QTest::keyClick(graph.CheckBoxMouse, Qt::Key_Space);
        QCOMPARE(graph.CheckBoxMouse->isChecked(), !mouse);
        QVERIFY(!graph.Chart->paused());
        QTest::keyClick(graph.CheckBoxMouse, Qt::Key_Space);
        // The window opens with the keyboard on the chart: Space there pauses.
        QCOMPARE(graph.focusWidget(), graph.Chart);
        QTest::keyClick(graph.focusWidget(), Qt::Key_Space);
        QVERIFY(graph.Chart->paused());
        QCOMPARE(graph.ButtonPause->text(), QStringLiteral("Live"));
        QCOMPARE(graph.StatusPanel->text(), QStringLiteral("Graph status : paused"));
        graph.Chart->repaint();
        const QStringList before = xLabels(*graph.Chart);
        // Recorded and trimmed as usual meanwhile; the picture holds still.
        for (int i = 201; i <= 250; ++i)
            graph.AddGraphPoint(i, 1765866506000 + i * 100);
        graph.Chart->repaint();
        QCOMPARE(xLabels(*graph.Chart), before);
        QCOMPARE(graph.Chart->view().window(graph.Chart->series()).x1, 200.0);
        QCOMPARE(graph.Chart->series().count(), qint64(100));
        QCOMPARE(graph.Chart->series().lastX(), 250.0);
        // Live: the newest points, the ones added while paused among them.
        QTest::mouseClick(graph.ButtonPause, Qt::LeftButton);
        QVERIFY(!graph.Chart->paused());
        QCOMPARE(graph.ButtonPause->text(), QStringLiteral("Pause"));
        QCOMPARE(graph.StatusPanel->text(), QStringLiteral("Graph status : live"));
        const TraceWindow live = graph.Chart->view().window(graph.Chart->series());
        QCOMPARE(live.x0, 151.0);
        QCOMPARE(live.x1, 250.0);
        QVERIFY(graph.Chart->view().isDefault());
    }

    void wheelZoomsAroundThePointer_data()
    {
        QTest::addColumn<double>("at"); // where across the plot, 0 to 1
        QTest::addColumn<int>("points");
        QTest::newRow("few points, left") << 0.2 << 300;
        QTest::newRow("10^5, middle") << 0.5 << 100000;
        QTest::newRow("10^6, right") << 0.9 << 1000000;
    }
    void wheelZoomsAroundThePointer()
    {
        QFETCH(double, at);
        QFETCH(int, points);
        ChartWidget chart;
        chart.resize(600, 300);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        for (int i = 0; i < points; ++i)
            chart.addPoint(i % 1000, points);
        chart.repaint();
        const QPoint pointer(chart.plotRect().left() + int(chart.plotRect().width() * at),
                             chart.plotRect().center().y());
        // The mouse does nothing to the chart until asked to.
        wheel(chart, pointer, 120);
        QVERIFY(chart.view().isDefault());
        chart.setMouseTools(true);
        for (int step : {120, 120, 240, -120, 360}) {
            const double under = chart.xAt(pointer.x());
            const TraceWindow w0 = chart.view().window(chart.series());
            wheel(chart, pointer, step);
            chart.repaint();
            const TraceWindow w1 = chart.view().window(chart.series());
            const double pointsPerPixel = (w1.x1 - w1.x0) / chart.plotRect().width();
            QVERIFY2(std::abs(chart.xAt(pointer.x()) - under) <= std::max(1.0, pointsPerPixel),
                     qPrintable(QString("%1 -> %2").arg(under).arg(chart.xAt(pointer.x()))));
            QVERIFY(std::abs((w1.x1 - w1.x0) - (w0.x1 - w0.x0) * std::pow(0.8, step / 120.0)) < 1.0);
        }
        // Ctrl+wheel zooms the weights instead; the x range stays.
        const TraceWindow x = chart.view().window(chart.series());
        wheel(chart, pointer, 120, Qt::ControlModifier);
        const TraceWindow y = chart.view().window(chart.series());
        QVERIFY(y.fixedY && y.y1 - y.y0 < 999 && y.x0 == x.x0 && y.x1 == x.x1);
        // Dragging moves the points with the pointer; a double click brings back everything, live.
        chart.repaint();
        const double perPixel = (x.x1 - x.x0) / (chart.plotRect().width() - 1);
        QTest::mousePress(&chart, Qt::LeftButton, {}, pointer);
        move(chart, pointer - QPoint(100, 0), Qt::LeftButton);
        QTest::mouseRelease(&chart, Qt::LeftButton, {}, pointer - QPoint(100, 0));
        const TraceWindow moved = chart.view().window(chart.series());
        QVERIFY(x.x1 + 100 * perPixel <= chart.series().lastX()); // room to move
        QVERIFY2(std::abs(moved.x0 - (x.x0 + 100 * perPixel)) < 1.0 + perPixel,
                 qPrintable(QString("%1 %2 %3").arg(x.x0).arg(moved.x0).arg(perPixel)));
        QTest::mouseDClick(&chart, Qt::LeftButton, {}, pointer);
        QVERIFY(chart.view().isDefault());
    }

    void readoutNamesTheNearestPoint()
    {
        ChartWidget chart;
        chart.resize(700, 320);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        const qint64 t0 = 1765866506000;
        for (int i = 0; i < 1000000; ++i)
            chart.addPoint(i % 5000, 1000000, t0 + i * 7);
        chart.setMouseTools(true);
        chart.repaint();
        // Zoomed in far enough to tell points apart, then hovered.
        const QPoint middle = chart.plotRect().center();
        for (int k = 0; k < 60; ++k)
            wheel(chart, middle, 120);
        chart.repaint();
        for (double across : {0.05, 0.37, 0.5, 0.96}) {
            const QPoint pointer(chart.plotRect().left() + int(chart.plotRect().width() * across),
                                 middle.y());
            move(chart, pointer);
            // The nearest point the view shows (point numbers count from 1).
            const TraceWindow w = chart.view().window(chart.series());
            const qint64 expected = std::clamp<qint64>(std::llround(chart.xAt(pointer.x())),
                                                       qint64(std::ceil(w.x0)), qint64(std::floor(w.x1))) -
                                    1;
            QCOMPARE(chart.readoutIndex(), expected);
            QCOMPARE(chart.readoutText(), QStringLiteral("record %1, net %2 g, %3")
                                              .arg(expected + 1)
                                              .arg(expected % 5000)
                                              .arg(QDateTime::fromMSecsSinceEpoch(t0 + expected * 7)
                                                       .toString("yyyy-MM-dd HH:mm:ss.zzz")));
            QVERIFY(chart.plotRect().contains(chart.readoutRect()));
        }
        // The pointer stands still while the view zooms out and is reset:
        // the readout follows the point now under it, without a move.
        const QPoint still(chart.plotRect().left() + chart.plotRect().width() / 3, middle.y());
        move(chart, still);
        for (int k = 0; k < 2; ++k) {
            if (k == 0)
                wheel(chart, middle, -360);
            else
                QTest::mouseDClick(&chart, Qt::LeftButton, {}, middle);
            chart.repaint();
            const TraceWindow w = chart.view().window(chart.series());
            const qint64 expected = std::clamp<qint64>(std::llround(chart.xAt(still.x())),
                                                       qint64(std::ceil(w.x0)), qint64(std::floor(w.x1))) -
                                    1;
            QCOMPARE(chart.readoutIndex(), expected);
        }
    }

    void timeTicksAreWhole_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<QStringList>("labels");
        const qint64 origin = 1765866506370; // a connect, not on a whole second
        QTest::newRow("seconds since connect") << int(XAxisMode::Seconds) << origin + 1200 << origin + 9800
                                               << QStringList{"2 s", "4 s", "6 s", "8 s"};
        QTest::newRow("minutes since connect") << int(XAxisMode::Seconds) << origin + 50000 << origin + 400000
                                               << QStringList{"1:00", "2:00", "3:00", "4:00", "5:00", "6:00"};
        // Local 07:28:26.370 at offset +01:00, to 07:56.
        QTest::newRow("clock time") << int(XAxisMode::Clock) << origin << origin + 28 * 60000
                                    << QStringList{"07:30", "07:35", "07:40", "07:45", "07:50", "07:55"};
    }
    void timeTicksAreWhole()
    {
        QFETCH(int, mode);
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(QStringList, labels);
        QStringList got;
        for (const TimeTick& t : timeTicks(from, to, 6, XAxisMode(mode), 1765866506370, 3600000))
            got << t.label;
        QCOMPARE(got, labels);
    }

    void timeAxisStandsWhereTheFramesPassTheTicks()
    {
        ChartWidget chart;
        chart.resize(600, 300);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        const qint64 origin = 1765866506370;
        chart.setTimeOrigin(origin);
        for (int i = 0; i < 500; ++i)
            chart.addPoint(i % 50, 1000, origin + 130 + i * 100); // a frame every 100 ms
        chart.setXAxisMode(XAxisMode::Seconds);
        chart.repaint();
        int seen = 0;
        for (const ChartWidget::AxisLabel& l : chart.axisLabels()) {
            if (!l.onXAxis)
                continue;
            QVERIFY2(l.text.endsWith(" s") || l.text.contains(':'), qPrintable(l.text));
            const double seconds = l.text.endsWith(" s") ? l.text.chopped(2).toDouble() : 0;
            // The point whose time is the tick's: (seconds * 1000 - 130) / 100 after the first.
            const double x = 1 + (seconds * 1000 - 130) / 100;
            QVERIFY2(std::abs(chart.xAt(qRound(l.rect.center().x())) - x) <= 1.0, qPrintable(l.text));
            ++seen;
        }
        QVERIFY(seen >= 3);
    }

    void viewChoicesKeptOnlyOnceChanged()
    {
        QFile::remove("Settings.ini");
        {
            TFormGraph graph([] { return QString(); });
            graph.FormClose();
        }
        QVERIFY(!testContent("Settings.ini").contains("XAxis"));
        QVERIFY(!testContent("Settings.ini").contains("MouseZoom"));
        {
            TFormGraph graph([] { return QString(); });
            graph.ComboBoxXAxis->setCurrentIndex(2);
            graph.CheckBoxMouse->setChecked(true);
            graph.FormClose();
        }
        QVERIFY(testContent("Settings.ini").contains("XAxis=2\r\nMouseZoom=1\r\n"));
        TFormGraph again([] { return QString(); });
        QCOMPARE(again.Chart->xAxisMode(), XAxisMode::Clock);
        QVERIFY(again.Chart->mouseTools());
    }

    void chartPaintsTheTrace()
    {
        // A chart redrawn step by step (the axes rescale, grid lines and
        // labels move, the line changes everywhere) must end up pixel for
        // pixel as a chart drawn once from the same points.
        ChartWidget steps;
        steps.resize(400, 250);
        QImage image(steps.size(), QImage::Format_RGB32);
        std::mt19937 rng(5);
        std::vector<double> values;
        // A random walk: a thin line, so stale grid or line pixels would show.
        auto grow = [&](int count, int start, int stride) {
            std::uniform_int_distribution<int> d(-stride, stride);
            double y = start;
            for (int i = 0; i < count; ++i) {
                y += d(rng);
                values.push_back(y);
                steps.addPoint(values.back(), 3000);
                if (i % 97 == 0)
                    steps.render(&image);
            }
        };
        grow(150, 0, 3);     // fewer points than columns
        grow(4000, 700, 20); // more, with another range and the oldest dropped
        steps.clearPoints();
        steps.render(&image);
        values.clear();
        grow(2500, -330, 5);
        steps.render(&image);

        ChartWidget once;
        once.resize(steps.size());
        for (double v : values)
            once.addPoint(v, 3000);
        QImage fresh(once.size(), QImage::Format_RGB32);
        once.render(&fresh);
        QCOMPARE(image, fresh);

        // The blue pixels are exactly the trace's runs, two pixels thick.
        const QRect plot = once.plotRect();
        const Trace t = traceSeries(once.series(), plot.width(), plot.height());
        for (int x = 0; x < plot.width(); ++x) {
            for (int y = 0; y < plot.height(); ++y) {
                auto covers = [&](int c) {
                    if (c < 0 || t.runs[size_t(c)].empty())
                        return false;
                    return y >= t.runs[size_t(c)].top && y <= t.runs[size_t(c)].bottom + 1;
                };
                const bool blue = fresh.pixel(plot.left() + x, plot.top() + y) == qRgb(0, 0, 255);
                if (blue != (covers(x) || covers(x - 1)))
                    QFAIL(qPrintable(QString("pixel %1,%2").arg(x).arg(y)));
            }
        }
    }

    // The lines beside the net weight, read from the picture: the weight
    // limit and a product's Qn, T1 and T2 dashed at their weights and named
    // without covering each other; the tare as a channel at its weight, with
    // a legend; the y axis takes them all in; none of it before it is asked for.
    // A picture brought up to date step by step, drawing again only the
    // columns that moved, is the one a chart drawn afresh shows.
    void aPictureKeptUpIsOneDrawnAfresh_data()
    {
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("tareEvery"); // points between tare changes
        QTest::addColumn<bool>("channels");
        QTest::addColumn<bool>("lines");
        QTest::newRow("many points, the channels") << 40000 << 37 << true << false;
        QTest::newRow("many points, channels and lines") << 40000 << 37 << true << true;
        QTest::newRow("many points, the tare seldom") << 40000 << 9000 << true << false;
        QTest::newRow("many points, the net weight alone") << 40000 << 37 << false << false;
        QTest::newRow("few points") << 300 << 7 << true << true;
    }
    void aPictureKeptUpIsOneDrawnAfresh()
    {
        QFETCH(int, held);
        QFETCH(int, tareEvery);
        QFETCH(bool, channels);
        QFETCH(bool, lines);
        auto setUp = [&](ChartWidget& chart) {
            chart.resize(500, 300);
            chart.setChannelShown(ChartWidget::Channel::Tare, channels);
            chart.setChannelShown(ChartWidget::Channel::WeightLimit, channels);
            if (lines)
                chart.setReferenceLines({{"limit", 1000, Qt::darkGreen}, {"T2", 970, Qt::red}});
        };
        // A weight that rises and falls, a tare that changes, a limit now and then.
        auto add = [&](ChartWidget& chart, qint64 i) {
            const double net = 500 + 450 * std::sin(double(i) / 3000.0) + double((i * 7919) % 23);
            chart.addPoint(net, held, 1765866506000 + i * 100, 100 + double((i / tareEvery) % 40),
                           1000 + double((i / 5000) % 3));
        };
        ChartWidget kept;
        setUp(kept);
        QImage picture(kept.size(), QImage::Format_RGB32);
        qint64 i = 0;
        for (; i < held; ++i)
            add(kept, i);
        kept.render(&picture);
        int moved = 0;
        for (int step = 0; step < 400; ++step) {
            add(kept, i++);
            const QImage before = picture;
            kept.render(&picture);
            moved += before != picture;
            ChartWidget fresh;
            setUp(fresh);
            if (step % 97 != 0 && step != 399)
                continue;
            // The same points from the start, drawn once.
            for (qint64 k = 0; k < i; ++k)
                add(fresh, k);
            QImage whole(fresh.size(), QImage::Format_RGB32);
            fresh.render(&whole);
            QCOMPARE(fresh.series().count(), kept.series().count());
            QVERIFY2(picture == whole, qPrintable(QStringLiteral("step %1").arg(step)));
        }
        QVERIFY(moved > 0); // the pictures moved on: the steps were drawn
    }

    void linesBesideTheNetWeight()
    {
        TFormGraph graph([] { return QString(); });
        graph.resize(700, 420);
        Product p;
        p.nominal = 500; // TNE 15: T1 485, T2 470
        graph.setProduct(p);
        graph.SpinEditMaxXValues->setValue(1000);
        for (int i = 0; i < 300; ++i)
            graph.AddGraphPoint(i < 150 ? 3.0 * i : 450.0 + i % 7, 1765866506000 + i * 100,
                                i < 200 ? 120 : 140, 510);
        ChartWidget& chart = *graph.Chart;
        const QImage plain = chart.grab().toImage();
        QVERIFY(chart.referenceLines().empty() && chart.legend().isEmpty());
        for (QAction* a : {graph.ActionLimitLine, graph.ActionProductLines, graph.ActionTareChannel})
            a->setChecked(true);
        QCOMPARE(chart.legend(), QStringList({"net weight", "tare"}));
        const QImage shot = chart.grab().toImage();
        QVERIFY(shot != plain);
        const QRect plot = chart.plotRect();
        auto rowOf = [&](double grams) {
            // By the tick labels: the y labels' centres give the scale.
            std::vector<std::pair<double, double>> at;
            for (const auto& l : chart.axisLabels())
                if (!l.onXAxis)
                    at.emplace_back(l.text.toDouble(), l.rect.center().y());
            const auto& [a, ya] = at.front();
            const auto& [b, yb] = at.back();
            return int(std::lround(ya + (grams - a) * (yb - ya) / (b - a)));
        };
        auto colouredAcross = [&](int row, auto isColour) {
            int n = 0;
            for (int x = plot.left() + 2; x < plot.right() - 2; ++x)
                for (int dy = -1; dy <= 1; ++dy)
                    if (isColour(QColor(shot.pixel(x, row + dy)))) {
                        ++n;
                        break;
                    }
            return n;
        };
        auto reddish = [](const QColor& c) { return c.red() > 150 && c.green() < 80 && c.blue() < 80; };
        auto orange = [](const QColor& c) {
            return c.red() > 150 && c.green() > 70 && c.green() < 160 && c.blue() < 60;
        };
        auto greenish = [](const QColor& c) { return c.green() > 100 && c.red() < 60 && c.blue() < 60; };
        const int width = plot.width() - 4;
        // Dashed: a good part of the width, not all of it.
        const int t2 = colouredAcross(rowOf(470), reddish);
        QVERIFY2(t2 > width / 4 && t2 < width, qPrintable(QString::number(t2)));
        QVERIFY(colouredAcross(rowOf(510), greenish) > width / 4);
        // The tare: solid at 120 g for the first two thirds, then at 140 g.
        QVERIFY(colouredAcross(rowOf(120), orange) > width / 2);
        QVERIFY(colouredAcross(rowOf(140), orange) > width / 5);
        QVERIFY(plot.contains(QPoint(plot.center().x(), rowOf(120))));
        const std::vector<QRect> names = chart.referenceLabelRects();
        QCOMPARE(names.size(), size_t(4));
        for (size_t i = 0; i < names.size(); ++i) {
            QVERIFY(plot.contains(names[i]));
            for (size_t j = i + 1; j < names.size(); ++j)
                QVERIFY2(!names[i].intersects(names[j]), "two names cover each other");
        }
        // A new weight limit moves its line.
        graph.AddGraphPoint(450, 1765866536000, 140, 530);
        QCOMPARE(chart.referenceLines().front().value, 530.0);
        // The product gone: its lines go; the weight limit's stays.
        graph.setProduct(std::nullopt);
        QCOMPARE(chart.referenceLines().size(), size_t(1));
    }

    void pointsInViewAsCsv()
    {
        WeightSeries s;
        StepSeries tare, limit;
        for (int i = 1; i <= 5; ++i) {
            s.append(100 * i, i == 3 ? 0 : 1765866506000 + i * 250);
            tare.add(double(i), i < 3 ? 20 : 25);
        }
        limit.add(4, 1000);
        QByteArray out;
        QVERIFY(writePointsCsv(s, 1, 5, tare, limit, [&](const QByteArray& b) {
            out += b;
            return true;
        }));
        auto clock = [](qint64 ms) {
            return QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd hh:mm:ss.zzz");
        };
        // From the second held point; no time for a frame without one; the tare
        // and limit in force, empty before the limit was first known.
        const QString expected = "X,TIME,NET WEIGHT,TARE,WEIGHT LIMIT\r\n2," + clock(1765866506500) +
                                 ",200,20,\r\n3,,300,25,\r\n4," + clock(1765866507000) +
                                 ",400,25,1000\r\n5," + clock(1765866507250) + ",500,25,1000\r\n";
        QCOMPARE(QString::fromLatin1(out), expected);
        // Local times across the autumn hour, as Qt writes them.
        const auto berlin = testfiles::inTimeZone("Europe/Berlin");
        WeightSeries autumn;
        const qint64 twoAmSummer = 1761436800000; // 26 October 2025, 00:00 UTC: 02:00 summer time
        for (qint64 ms = twoAmSummer - 60000; ms < twoAmSummer + 2 * 3600000; ms += 599999)
            autumn.append(1, ms);
        QByteArray lines;
        QVERIFY(writePointsCsv(autumn, 0, autumn.count(), tare, limit, [&](const QByteArray& b) {
            lines += b;
            return true;
        }));
        const QList<QByteArray> rows = lines.split('\n');
        for (qint64 i = 0; i < autumn.count(); ++i)
            QCOMPARE(rows[i + 1].split(',').value(1), clock(autumn.timeMs(i)).toLatin1());
        // A writer that refuses stops it.
        QVERIFY(!writePointsCsv(s, 0, 5, tare, limit, [](const QByteArray&) { return false; }));
    }

    void ticksAreRound()
    {
        const auto t = niceTicks(51, 150, 5);
        QCOMPARE(t, (std::vector<double>{60, 80, 100, 120, 140}));
        QVERIFY(niceTicks(5, 5, 5).empty());
        const auto neg = niceTicks(-190, 800, 10);
        QCOMPARE(neg.front(), -100.0);
        QCOMPARE(neg.back(), 800.0);
        // Whole-number data: no step below 1.
        QCOMPARE(niceTicks(999, 1001, 10, 1), (std::vector<double>{999, 1000, 1001}));
        QCOMPARE(niceTicks(0.5, 2.5, 10, 1), (std::vector<double>{1, 2}));
    }

    void chartLabelsAreWholeAndUncut_data()
    {
        QTest::addColumn<qint64>("points");
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("spread");
        QTest::newRow("flat 1000 g") << qint64(100) << 1000.0 << 0.0;
        QTest::newRow("just after Clear") << qint64(2) << 500.0 << 3.0;
        QTest::newRow("1.2 million points") << qint64(1234600) << 0.0 << 50.0;
        QTest::newRow("newest point on a tick") << qint64(1500000) << 0.0 << 50.0;
        QTest::newRow("ten-digit weights") << qint64(300) << -1999999999.0 << 7.0;
        QTest::newRow("ten-digit weights, positive") << qint64(300) << 1999999990.0 << 3.0;
    }
    void chartLabelsAreWholeAndUncut()
    {
        QFETCH(qint64, points);
        QFETCH(double, base);
        QFETCH(double, spread);
        ChartWidget chart;
        chart.resize(540, 260);
        for (qint64 i = 0; i < points; ++i)
            chart.addPoint(base + double(i % 5) * spread, points);
        (void)chart.grab();
        const auto labels = chart.axisLabels();
        QVERIFY(!labels.empty());
        const QRectF inside = QRectF(chart.rect());
        bool lastX = false;
        for (const auto& l : labels) {
            QVERIFY2(!l.text.contains(u'.') && !l.text.contains(u'e'), qPrintable(l.text));
            QVERIFY2(inside.contains(l.rect), qPrintable(l.text));
            lastX = lastX || (l.onXAxis && l.text.toLongLong() >= 1000000);
        }
        if (points > 1000000)
            QVERIFY(lastX); // seven-digit point numbers are labelled, whole
    }

    void settingsStripKeepsTheSpinEditWhole_data()
    {
        QTest::addColumn<int>("stripHeight");
        QTest::newRow("unfolded") << 50;
        QTest::newRow("design") << 62;
    }
    void settingsStripKeepsTheSpinEditWhole()
    {
        QFETCH(int, stripHeight);
        TFormGraph graph([] { return QString(); });
        graph.PanelSettings->setFixedHeight(stripHeight);
        graph.show();
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        QTRY_COMPARE(graph.GroupBoxSettings->height(), stripHeight);
        QCOMPARE(graph.SpinEditMaxXValues->size(), QSize(88, 29));
        const QRect box = graph.GroupBoxSettings->rect();
        QVERIFY2(box.contains(graph.SpinEditMaxXValues->geometry()),
                 qPrintable(QString("spin at y %1 in a box %2 high")
                                .arg(graph.SpinEditMaxXValues->y())
                                .arg(box.height())));
        QVERIFY(box.contains(graph.LabelNumberOfMaxXValues->geometry()));
        QVERIFY(!graph.LabelNumberOfMaxXValues->geometry().intersects(graph.SpinEditMaxXValues->geometry()));
    }

    void snapshot()
    {
        QTemporaryDir out;
        TFormGraph graph([&] { return out.path(); });
        graph.resize(600, 400);
        graph.show();
        for (int i = 0; i < 50; ++i)
            graph.AddGraphPoint(i % 7);
        graph.ButtonSaveBMPClick();
        const QStringList files = QDir(out.path()).entryList({"*.bmp"});
        QCOMPARE(files.size(), 1);
        const QString stamp = files.front().chopped(4);
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d$").match(stamp).hasMatch());
        QCOMPARE(graph.StatusPanel->text(), "Graph status : " + stamp + " photo saved.");
        QImageReader reader(out.filePath(files.front()));
        QCOMPARE(reader.format(), QByteArray("bmp"));
        const QImage image = reader.read();
        QCOMPARE(image.size(), graph.Chart->size());
        // The line is drawn in blue somewhere inside the plot.
        bool blue = false;
        for (int y = 0; y < image.height() && !blue; ++y)
            for (int x = 0; x < image.width() && !blue; ++x)
                blue = image.pixelColor(x, y) == QColor(0, 0, 255);
        QVERIFY(blue);

        // A second snapshot within the same second replaces the file. Tried
        // until two clicks fall into one second.
        bool sameSecond = false;
        for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
            QDir(out.path()).removeRecursively();
            QVERIFY(QDir().mkpath(out.path()));
            graph.ButtonSaveBMPClick();
            const QString first = graph.StatusPanel->text();
            const QString name = out.filePath(QDir(out.path()).entryList({"*.bmp"}).value(0));
            QFile junk(name);
            QVERIFY(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
            junk.write("not a picture");
            junk.close();
            graph.ButtonSaveBMPClick();
            sameSecond = graph.StatusPanel->text() == first;
            if (sameSecond) {
                QCOMPARE(QDir(out.path()).entryList({"*.bmp"}).size(), 1);
                QCOMPARE(QImageReader(name).read().size(), graph.Chart->size());
            }
        }
        QVERIFY(sameSecond);
    }

    // What is shown, out of the window besides the BMP: PNG and SVG pictures
    // and the points in view as CSV, into the output folder under the
    // moment's stamp, each said in the status bar; the picture on the clipboard.
    void exportsWhatIsShown()
    {
        QTemporaryDir out;
        TFormGraph graph([&] { return out.path(); });
        graph.resize(600, 400);
        graph.show();
        graph.SpinEditMaxXValues->setValue(1000);
        for (int i = 0; i < 300; ++i)
            graph.AddGraphPoint(i % 50, 1765866506000 + i * 100, 120, 40);
        graph.ActionTareChannel->setChecked(true);
        graph.savePicture("PNG");
        graph.savePicture("SVG");
        graph.savePointsCsv();
        auto only = [&](const QString& pattern) {
            const QStringList files = QDir(out.path()).entryList({pattern});
            return files.size() == 1 ? out.filePath(files.front()) : QString();
        };
        const QString png = only("*.png"), svg = only("*.svg"), csv = only("*-points.csv");
        QVERIFY(!png.isEmpty() && !svg.isEmpty() && !csv.isEmpty());
        QVERIFY2(graph.StatusPanel->text().endsWith(" 300 points saved."),
                 qPrintable(graph.StatusPanel->text()));
        QImageReader reader(png);
        QCOMPARE(reader.format(), QByteArray("png"));
        QCOMPARE(reader.read().size(), graph.Chart->size());
        // The SVG is drawn in strokes and text, not a picture of pixels: the
        // axis labels and the legend are there as text.
        const QByteArray vector = testContent(svg);
        QVERIFY(vector.startsWith("<?xml") && vector.contains("<svg"));
        QVERIFY(!vector.contains("<image"));
        for (const char* text : {"net weight", "tare", "200"})
            QVERIFY2(vector.contains(text), text);
        const QList<QByteArray> lines = testContent(csv).split('\n');
        QCOMPARE(lines.size(), 302); // header, 300 points, the end
        QCOMPARE(lines[0], QByteArray("X,TIME,NET WEIGHT,TARE,WEIGHT LIMIT\r"));
        QVERIFY2(lines[300].startsWith("300,") && lines[300].endsWith(",49,120,40\r"),
                 lines[300].constData());
        graph.copyPicture();
        QCOMPARE(QGuiApplication::clipboard()->image().size(), graph.Chart->grab().size());
        QCOMPARE(graph.StatusPanel->text(), QStringLiteral("Graph status : picture copied."));
        // A link planted under the next name is refused, not followed.
        QDir(out.path()).removeRecursively();
        QVERIFY(QDir().mkpath(out.path()));
        QTemporaryDir elsewhere;
        // Under this second's name and the next one's, whichever the saves fall in.
        const QDateTime now = QDateTime::currentDateTime();
        for (const QDateTime& at : {now, now.addSecs(1), now.addSecs(2)})
            for (const QString& ext : {QStringLiteral(".png"), QStringLiteral("-points.csv")})
                QVERIFY(QFile::link(elsewhere.filePath("target"),
                                    outputFileName(out.path(), at.toString("yyyy-MM-dd-hh-mm-ss"), ext)));
        m_messages.clear();
        graph.savePicture("PNG");
        graph.savePointsCsv();
        QCOMPARE(m_messages.size(), 2);
        QVERIFY(!QFile::exists(elsewhere.filePath("target")));
    }

    void snapshotFailureKeepsStatus()
    {
        TFormGraph graph([] { return QStringLiteral("/nonexistent/folder"); });
        graph.ButtonSaveBMPClick();
        QCOMPARE(graph.StatusPanel->text(), QStringLiteral("Graph status"));
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.front().contains("No such file"), qPrintable(m_messages.front()));
    }

    // At the smallest size the window takes, every control outside the
    // settings strip (which folds away) lies whole inside it, as wide as
    // its caption needs, over no other.
    void everyControlInReachAtTheMinimumSize()
    {
        TFormGraph graph([] { return QString(); });
        graph.BitBtnToggleSettingsClick(); // folded: the lowest minimum
        graph.resize(graph.minimumWidth(), graph.minimumHeight());
        graph.show();
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        QCOMPARE(graph.width(), 546);
        QList<QWidget*> controls;
        for (QWidget* w : graph.findChildren<QWidget*>())
            if ((qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                 qobject_cast<QComboBox*>(w)) &&
                w->isVisibleTo(&graph) && !graph.PanelSettings->isAncestorOf(w))
                controls << w;
        QVERIFY(controls.contains(graph.ButtonPause) && controls.contains(graph.CheckBoxMouse));
        for (QWidget* w : controls) {
            const QRect at(w->mapTo(&graph, QPoint(0, 0)), w->size());
            const QString name = qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text()
                                                                   : w->objectName();
            QVERIFY2(graph.rect().contains(at), qPrintable(QString("%1 at %2,%3 %4x%5")
                                                               .arg(name)
                                                               .arg(at.x())
                                                               .arg(at.y())
                                                               .arg(at.width())
                                                               .arg(at.height())));
            QVERIFY2(w->width() >= w->minimumSizeHint().width(), qPrintable(name + " is cut"));
            for (QWidget* other : controls)
                if (other != w)
                    QVERIFY2(!at.intersects(QRect(other->mapTo(&graph, QPoint(0, 0)), other->size())),
                             qPrintable(name + " overlaps another control"));
        }
        // The longest status text is whole beside them.
        graph.StatusPanel->setText("Graph status : 2027-01-04-20-40-27 photo saved.");
        QVERIFY(graph.StatusPanel->width() >=
                graph.StatusPanel->fontMetrics().horizontalAdvance(graph.StatusPanel->text()));
    }

    void foldingTheSettingsStrip()
    {
        // First start without a settings file: strip 0 high under "Hide settings".
        TFormGraph graph([] { return QString(); });
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Hide settings"));
        QCOMPARE(graph.PanelSettings->maximumHeight(), 0);
        QCOMPARE(graph.minimumHeight(), 0);
        graph.BitBtnToggleSettingsClick();
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Show settings"));
        QCOMPARE(graph.PanelSettings->maximumHeight(), 0);
        QCOMPARE(graph.minimumHeight(), 160);
        graph.resize(graph.width(), 180);
        graph.BitBtnToggleSettingsClick();
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Hide settings"));
        QCOMPARE(graph.PanelSettings->maximumHeight(), 50);
        QCOMPARE(graph.minimumHeight(), 210);
        QCOMPARE(graph.height(), 210);
    }
};

QTEST_MAIN(TestGraph)
#include "tst_graph.moc"
