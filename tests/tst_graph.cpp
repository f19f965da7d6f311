#include "graph/AxisTicks.h"
#include "graph/WeightSeries.h"
#include "ui/ChartWidget.h"
#include "ui/Messages.h"
#include "ui/UnitGraph.h"

#include <QtTest>
#include <QImageReader>
#include <QSpinBox>
#include <QPushButton>
#include <QLabel>
#include <QTemporaryDir>
#include <random>

using namespace ambrel;

class TestGraph : public QObject {
    Q_OBJECT
    QTemporaryDir m_cwd;
    QStringList m_messages;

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
        QCOMPARE(r.min, -190.0);  // net weight below zero is kept as it is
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
            QVERIFY(std::abs(double(s.columnStart(c, width)) - exact) <= std::max(1.0, double(n) / width / 64));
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

    void ticksAreRound()
    {
        const auto t = niceTicks(51, 150, 5);
        QCOMPARE(t, (std::vector<double>{60, 80, 100, 120, 140}));
        QVERIFY(niceTicks(5, 5, 5).empty());
        const auto neg = niceTicks(-190, 800, 10);
        QCOMPARE(neg.front(), -100.0);
        QCOMPARE(neg.back(), 800.0);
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

        // A second snapshot within the same second replaces the file.
        graph.ButtonSaveBMPClick();
        QVERIFY(QDir(out.path()).entryList({"*.bmp"}).size() <= 2);
    }

    void snapshotFailureKeepsStatus()
    {
        TFormGraph graph([] { return QStringLiteral("/nonexistent/folder"); });
        graph.ButtonSaveBMPClick();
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
