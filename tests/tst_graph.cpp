/*
 * Qt Test runs these private slots one after another against the series, its pixel trace, the axis
 * ticks, the chart widget and the whole form. The series tests append points, drop the oldest and
 * compare the per-column summaries with a plain vector holding the same values. The trace tests
 * turn a series into runs of pixel rows, and the chart test then uses that trace to predict which
 * pixels are blue. The form tests work through the public widgets and click handlers and read back
 * texts, sizes and saved files. Messages from the program are collected in one list that is
 * emptied before each test.
 */
#include "graph/AxisTicks.h"
#include "graph/Trace.h"
#include "graph/WeightSeries.h"
#include "ui/ChartWidget.h"
#include "ui/Messages.h"
#include "ui/UnitGraph.h"

#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <random>

using namespace ambrel;

class TestGraph : public QObject {
    Q_OBJECT
    QTemporaryDir m_cwd;
    // Filled by the sink set in initTestCase. Qt Test calls init before each test function and
    // each data row, so the contents belong to the current run alone.
    QStringList m_messages;

private slots:
    void initTestCase()
    {
        // Runs once, before the other slots. Files written under a relative path land in the
        // temporary directory, which is deleted together with the test object.
        QVERIFY(QDir::setCurrent(m_cwd.path()));
        // The lambda captures this and is called long after initTestCase returns, so it relies on
        // the test object outliving the tests.
        setMessageSink([this](const QString& m) { m_messages << m; });
    }
    void init() { m_messages.clear(); }

    void numberingAndTrimming()
    {
        TFormGraph graph([] { return QString(); });
        QCOMPARE(graph.SpinEditMaxXValues->value(), 100);
        // 150 points against a maximum of 100 push out the first 50. Point 51 has the value 51 *
        // 10 - 700 = -190 and point 150 has 800, which are the ends of the range checked below.
        for (int i = 1; i <= 150; ++i)
            graph.AddGraphPoint(i * 10.0 - 700);
        const WeightSeries& s = graph.Chart->series();
        QCOMPARE(s.count(), 100);
        // Points keep the number they got on arrival. Dropping old ones moves firstX forward and
        // does not renumber the rest.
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
        // The new maximum does not cut the series at once. An added point removes at most one old
        // point, so five more points leave the count at 100.
        graph.SpinEditMaxXValues->setValue(10);
        for (int i = 0; i < 5; ++i)
            graph.AddGraphPoint(i);
        QCOMPARE(graph.Chart->series().count(), 100);
        graph.ButtonClearGraphClick();
        QCOMPARE(graph.StatusPanel->text(), QStringLiteral("Graph status : Cleared."));
        QCOMPARE(graph.Chart->series().count(), 0);
        // Clearing restarts the numbering at 1. This point and the 20 that follow make 21, of
        // which the last 10 stay, so lastX is 21.
        graph.AddGraphPoint(3);
        QCOMPARE(graph.Chart->series().firstX(), 1.0);
        for (int i = 0; i < 20; ++i)
            graph.AddGraphPoint(i);
        QCOMPARE(graph.Chart->series().count(), 10);
        QCOMPARE(graph.Chart->series().lastX(), 21.0);
    }

    // Qt Test runs the function of the same name without _data once for each row. The rows cover
    // fractional points per column (100000 / 613 is about 163.1), columns without points (300
    // points in 800 columns) and about 2857 points per column in the last row.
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
        // The fixed seed gives the same values on each run, so a failure can be repeated.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(-50000, 50000);
        for (int i = 0; i < points + dropped; ++i) {
            // Kind 1 makes plateaus 997 points long at 0, 1000, up to 4000, with a ripple of 0 to
            // 2 below them. For i = 1000 that is 1000 - 1 = 999. The plateau length does not line
            // up with the columns, so jumps fall inside them.
            const double y = kind == 0 ? d(rng) : double((i / 997) % 5 * 1000 - (i % 3));
            s.append(y);
            held.push_back(y);
        }
        for (int i = 0; i < dropped; ++i)
            s.dropFirst();
        // One erase at the end moves the remaining values once, instead of once per dropped point.
        held.erase(held.begin(), held.begin() + dropped);
        QCOMPARE(s.count(), qint64(points));

        const auto cols = s.columns(width);
        const qint64 n = qint64(held.size());
        // Column starts lie within 1/64 of a column of where i * width / n says.
        for (int c = 0; c <= width; ++c) {
            const double exact = double(c) * double(n) / width;
            // The tolerance is never below one point, since a bound is a whole index. With 2000000
            // points in 700 columns it is 2857 / 64, about 44 points.
            QVERIFY(std::abs(double(s.columnStart(c, width)) - exact) <=
                    std::max(1.0, double(n) / width / 64));
        }
        qint64 covered = 0;
        for (const ColumnSpan& c : cols) {
            // Brute force over the points of that column.
            double lo = 1e300, hi = -1e300;
            qint64 first = -1, last = -1;
            // A column holds the points from start up to but not including end, so neighbouring
            // columns share a bound and no point.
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
            // columns() may list only columns that hold points. With 300 points in 800 columns
            // many are empty, and a listed empty one would leave first at -1.
            QVERIFY(first >= 0);
            QCOMPARE(c.range.min, lo);
            QCOMPARE(c.range.max, hi);
            QCOMPARE(c.first, held[size_t(first)]);
            QCOMPARE(c.last, held[size_t(last)]);
            covered += last - first + 1;
        }
        // The checks above see only the columns that were returned. This sum would fall short if a
        // column with points had been left out.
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
        // Compares each column's range with a direct range query over the same bounds. It returns
        // a bool because QVERIFY leaves the enclosing function with a plain return, which in here
        // would end only the lambda.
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
        // This query has to come before clear(), so that column ranges of the old data exist which
        // could wrongly be reused.
        QVERIFY(checkAgainstFreshQueries());
        // Clear numbers the points from the start again, so the new columns
        // have the old ones' bounds: nothing of the old data may come back.
        s.clear();
        // The old values went down to -1000 and the new ones are 1 or 9999, so a leftover range
        // would show as a minimum below 1.
        for (int i = 0; i < Held; ++i)
            s.append(i % 1000 == 0 ? 9999 : 1);
        QVERIFY(checkAgainstFreshQueries());
        QCOMPARE(s.range().min, 1.0);
        // The count stays at 200000 while the window moves on by one point per step. The spikes
        // grow, -50000, 50001, -50002 and so on, so each is a new extreme of the whole series and
        // an outdated last column cannot match by chance.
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
        // Rounds to the nearest pixel row. Rows count downwards, so the highest value gives the
        // smallest row and becomes the top of the run.
        auto row = [&](double y) { return int(std::floor(t.yToPixel(y) + 0.5)); };
        for (int c = 0; c < Width; ++c) {
            const qint64 from = s.columnStart(c, Width), to = s.columnStart(c + 1, Width);
            const auto [lo, hi] = std::minmax_element(held.begin() + from, held.begin() + to);
            int top = row(*hi), bottom = row(*lo);
            // Column 0 has no earlier point to join. Elsewhere the run is stretched to the last
            // point of the column before, which closes the gap where the values jump from at most
            // 700 to 2000.
            if (c > 0) {
                top = std::min(top, row(held[size_t(from - 1)]));
                bottom = std::max(bottom, row(held[size_t(from - 1)]));
            }
            // The parentheses keep the comma inside the braces from splitting the macro's
            // arguments.
            QCOMPARE(t.runs[size_t(c)], (ColumnRun{top, bottom}));
        }
    }

    void traceJoinsFewPoints_data()
    {
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<int>("width");
        // One point has no extent in x, and it and the flat row have none in y, so a scale that
        // divided by the extent would break. The last row puts all its points into a single
        // column.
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
            // Both ends of a run are inclusive. An empty run is ruled out first, as its top and
            // bottom say nothing about a point.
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
            // The + 1 lets runs touch without sharing a row: 10 to 20 and 21 to 30 pass, while 10
            // to 20 and 22 to 30 leave a gap and fail.
            QVERIFY2(a.top <= b.bottom + 1 && b.top <= a.bottom + 1, qPrintable(QString("column %1").arg(c)));
        }
        for (int c = lastColumn + 1; c < width; ++c)
            QVERIFY(t.runs[size_t(c)].empty());
    }

    void chartPaintsTheTrace()
    {
        // A chart redrawn step by step (the axes rescale, grid lines and
        // labels move, the line changes everywhere) must end up pixel for
        // pixel as a chart drawn once from the same points.
        ChartWidget steps;
        steps.resize(400, 250);
        // All the stepwise renders go into this one image, so whatever a later render fails to
        // paint over stays visible in the final comparison.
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
                // The second argument is the most points the chart keeps. The first two growths
                // add 4150 points, so 1150 old ones are dropped along the way.
                steps.addPoint(values.back(), 3000);
                if (i % 97 == 0)
                    steps.render(&image);
            }
        };
        grow(150, 0, 3);     // fewer points than columns
        grow(4000, 700, 20); // more, with another range and the oldest dropped
        steps.clearPoints();
        // Draws the empty chart, so that the old line has to vanish before new points arrive.
        steps.render(&image);
        // Must go with clearPoints(), since values has to list just what the chart holds. The 2500
        // points that follow stay under the limit of 3000, so the second chart drops none either.
        values.clear();
        grow(2500, -330, 5);
        // The last point of the growth has i = 2499, which is no multiple of 97, so the newest
        // points still need this render.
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
        // Tracing at the size of the plot area makes run indices and rows equal to pixel offsets
        // from its top left corner.
        const Trace t = traceSeries(once.series(), plot.width(), plot.height());
        for (int x = 0; x < plot.width(); ++x) {
            for (int y = 0; y < plot.height(); ++y) {
                // The line reaches one row below a run and one column to its right. A run in
                // column 10 over rows 5 to 8 colours rows 5 to 9 of columns 10 and 11, hence the
                // test of x and x - 1 below. For x = 0 the latter is -1 and must count as not
                // covered.
                auto covers = [&](int c) {
                    if (c < 0 || t.runs[size_t(c)].empty())
                        return false;
                    return y >= t.runs[size_t(c)].top && y <= t.runs[size_t(c)].bottom + 1;
                };
                // Only pure blue counts, so a line with blended edges would fail here.
                const bool blue = fresh.pixel(plot.left() + x, plot.top() + y) == qRgb(0, 0, 255);
                if (blue != (covers(x) || covers(x - 1)))
                    QFAIL(qPrintable(QString("pixel %1,%2").arg(x).arg(y)));
            }
        }
    }

    void ticksAreRound()
    {
        const auto t = niceTicks(51, 150, 5);
        // The step is 20: its multiples from 60 to 140 lie inside 51 to 150, while 40 and 160 do
        // not. A step of 10 would give ten ticks where five are asked for.
        QCOMPARE(t, (std::vector<double>{60, 80, 100, 120, 140}));
        // A range without extent yields no ticks.
        QVERIFY(niceTicks(5, 5, 5).empty());
        const auto neg = niceTicks(-190, 800, 10);
        QCOMPARE(neg.front(), -100.0);
        QCOMPARE(neg.back(), 800.0);
        // Whole-number data: no step below 1.
        QCOMPARE(niceTicks(999, 1001, 10, 1), (std::vector<double>{999, 1000, 1001}));
        // Ticks are multiples of the step and not offsets from the lower end, so 0.5 to 2.5 gives
        // 1 and 2.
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
        // With the newest point on a tick, its label sits at the right end of the axis, where it
        // is most easily cut off.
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
        // grab() paints the widget without showing it, and the labels are read only after that
        // paint.
        const auto labels = chart.axisLabels();
        QVERIFY(!labels.empty());
        const QRectF inside = QRectF(chart.rect());
        bool lastX = false;
        for (const auto& l : labels) {
            // Default number formatting would turn 1200000.0 into 1.2e+06, which this check
            // rejects.
            QVERIFY2(!l.text.contains(u'.') && !l.text.contains(u'e'), qPrintable(l.text));
            QVERIFY2(inside.contains(l.rect), qPrintable(l.text));
            // toLongLong gives 0 for text with group separators, so a label such as 1,200,000
            // would not count.
            lastX = lastX || (l.onXAxis && l.text.toLongLong() >= 1000000);
        }
        if (points > 1000000)
            QVERIFY(lastX);  // seven-digit point numbers are labelled, whole
    }

    void settingsStripKeepsTheSpinEditWhole_data()
    {
        QTest::addColumn<int>("stripHeight");
        // 50 is the height the strip gets when the toggle button unfolds it.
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
        // Layouts settle through events after the window is shown, so this keeps processing events
        // until the height fits or the wait times out.
        QTRY_COMPARE(graph.GroupBoxSettings->height(), stripHeight);
        QCOMPARE(graph.SpinEditMaxXValues->size(), QSize(88, 29));
        const QRect box = graph.GroupBoxSettings->rect();
        // A widget's geometry is relative to its parent, so it can be held directly against the
        // group box's own rectangle.
        QVERIFY2(box.contains(graph.SpinEditMaxXValues->geometry()),
                 qPrintable(QString("spin at y %1 in a box %2 high").arg(graph.SpinEditMaxXValues->y()).arg(box.height())));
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
        // Cuts off ".bmp". The status text must carry the same stamp as the file name.
        const QString stamp = files.front().chopped(4);
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d$").match(stamp).hasMatch());
        QCOMPARE(graph.StatusPanel->text(), "Graph status : " + stamp + " photo saved.");
        QImageReader reader(out.filePath(files.front()));
        QCOMPARE(reader.format(), QByteArray("bmp"));
        const QImage image = reader.read();
        // The picture shows the chart alone, not the form of 600 by 400 around it.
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
            // Emptying the folder for each attempt leaves one file there after the first click,
            // whose name is then taken.
            QDir(out.path()).removeRecursively();
            QVERIFY(QDir().mkpath(out.path()));
            graph.ButtonSaveBMPClick();
            const QString first = graph.StatusPanel->text();
            // value(0) gives an empty name when nothing was saved. The path is then the folder
            // itself, and opening it for writing fails the test.
            const QString name = out.filePath(QDir(out.path()).entryList({"*.bmp"}).value(0));
            QFile junk(name);
            QVERIFY(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // If the second click left this file as it is, reading it would give a null image of
            // size 0 by 0 and the size check would fail.
            junk.write("not a picture");
            junk.close();
            graph.ButtonSaveBMPClick();
            // The status text contains the stamp down to the second, so equal texts mean both
            // clicks used the same file name.
            sameSecond = graph.StatusPanel->text() == first;
            if (sameSecond) {
                QCOMPARE(QDir(out.path()).entryList({"*.bmp"}).size(), 1);
                QCOMPARE(QImageReader(name).read().size(), graph.Chart->size());
            }
        }
        QVERIFY(sameSecond);
    }

    void snapshotFailureKeepsStatus()
    {
        TFormGraph graph([] { return QStringLiteral("/nonexistent/folder"); });
        graph.ButtonSaveBMPClick();
        // A failed save leaves the text the form started with. The reason goes to the message sink
        // instead.
        QCOMPARE(graph.StatusPanel->text(), QStringLiteral("Graph status"));
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages.front().contains("No such file"), qPrintable(m_messages.front()));
    }

    void foldingTheSettingsStrip()
    {
        // First start without a settings file: strip 0 high under "Hide settings".
        TFormGraph graph([] { return QString(); });
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Hide settings"));
        QCOMPARE(graph.PanelSettings->maximumHeight(), 0);
        QCOMPARE(graph.minimumHeight(), 0);
        // The caption decides what a click does, not the actual height: under "Hide settings" it
        // folds, even though the strip is already 0 high.
        graph.BitBtnToggleSettingsClick();
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Show settings"));
        QCOMPARE(graph.PanelSettings->maximumHeight(), 0);
        QCOMPARE(graph.minimumHeight(), 160);
        // 180 lies between the folded minimum of 160 and the unfolded one of 160 + 50 = 210, so
        // unfolding has to make the form grow.
        graph.resize(graph.width(), 180);
        graph.BitBtnToggleSettingsClick();
        QCOMPARE(graph.BitBtnToggleSettings->text(), QStringLiteral("Hide settings"));
        QCOMPARE(graph.PanelSettings->maximumHeight(), 50);
        QCOMPARE(graph.minimumHeight(), 210);
        QCOMPARE(graph.height(), 210);
    }
};

// Supplies main() with the application object that widgets need before they are built. The moc
// output is included after the class because a Q_OBJECT class defined in a .cpp file must be
// visible to it.
QTEST_MAIN(TestGraph)
#include "tst_graph.moc"
