/*
 * Checks the way from device frames to fill records, statistics, histogram, CSV report and command
 * line. Scripted frames go through a FillTracker for the live records; frames written as log rows
 * by the program's own writer are read back through fillsInLogs and must give the same records.
 * FillStats and FillBook are fed hand-made records and checked against figures worked out
 * separately. Several tests also run the program as a child process and check its output and exit
 * code. initTestCase() sets the time zone before the tests run, as expected texts depend on it.
 */
#include "TestFiles.h"
#include "fill/FillBook.h"
#include "fill/FillReport.h"
#include "fill/FillStats.h"
#include "fill/FillTracker.h"
#include "fill/LogAnalysis.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <ctime>
#include <numeric>
#include <random>

using namespace ambrel;

namespace {

// A frame as the tracker sees it: time, fill status, action, gross weight, and
// the rest fixed (tare 100, limit 1000) unless given.
struct Frame {
    qint64 ms;
    // In these cases 1 and 2 mean a fill under way, 3 an operator's stop and 4 the limit reached.
    // An abort shows as 0 together with action 'x'.
    qint32 fillStatus;
    char action; // 'a' auto fill, 'm' manual fill, 'x' auto fill aborted, '-' none
    qint32 weight;
    // The number moves on by one when a fill is over, so a stop frame showing 2 can still belong
    // to the fill that began as container 1.
    qint64 container = 1;
    qint64 duration = 0;
    bool linkGapBefore = false; // the link went away, and came back with this frame
};

// Leaves out f.ms and f.linkGapBefore, which are not part of a device status: callers pass the
// time separately, and track() acts on the gap. With action '-' the three fill flags are false.
DeviceStatus status(const Frame& f)
{
    DeviceStatus s;
    s.ContainerNumber = f.container;
    s.Weight = f.weight;
    s.Tare = 100;
    s.WeightLimit = 1000;
    s.FillStatus = f.fillStatus;
    s.AutoFill = f.action == 'a';
    s.ManualFill = f.action == 'm';
    s.AutoFillAborted = f.action == 'x';
    s.Duration = f.duration;
    return s;
}

// Builds an expected record. Weights are net, gross minus the tare of 100, and container is the
// number at the start of the fill, not the one on the stop frame. fillingMs covers start to stop
// without the intervals that count as gaps; the longest interval goes into gapMs. The defaults
// suit frames 100 ms apart.
FillRecord record(qint64 container, qint64 start, qint64 end, FillKind kind, FillOutcome outcome,
                  qint64 netAtStop, qint64 settled, qint64 duration, qint64 fillingMs, qint64 gapMs = 100,
                  quint8 flags = 0)
{
    FillRecord r;
    r.container = container;
    r.startMs = start;
    r.endMs = end;
    r.kind = kind;
    r.outcome = outcome;
    r.target = 1000;
    r.netAtStop = netAtStop;
    r.settledNet = settled;
    r.duration = duration;
    r.fillingMs = fillingMs;
    r.longestGapMs = gapMs;
    r.flags = flags;
    return r;
}

// Returns the records in the order the tracker hands them out. With linkEnds false, finish() is
// not called and a fill still open after the last frame is missing from the result, so such cases
// show that the tracker closes a fill by itself.
std::vector<FillRecord> track(const std::vector<Frame>& frames, bool linkEnds)
{
    FillTracker t;
    std::vector<FillRecord> out;
    auto take = [&out](const std::vector<FillRecord>& records) {
        out.insert(out.end(), records.begin(), records.end());
    };
    for (const Frame& f : frames) {
        // The flag sits on the first frame after the gap, so the tracker must hear of the gap
        // before it gets that frame.
        if (f.linkGapBefore)
            take(t.linkEnded());
        take(t.feed(status(f), f.ms));
    }
    if (linkEnds)
        take(t.finish());
    return out;
}

} // namespace

// addColumn and QFETCH need these types known to Qt's meta-type system. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Frame>)
Q_DECLARE_METATYPE(std::vector<FillRecord>)

class TestFills : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this slot before the tests. The offsets +02:00 and +01:00 expected in
    // clockSetBack() hold only in a zone with this rule.
    void initTestCase()
    {
        // A zone with summer time, whatever the machine's: central Europe's
        // rule, which glibc reads without a zone database. Children inherit it.
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        tzset();
    }

    void tracker_data()
    {
        QTest::addColumn<std::vector<Frame>>("frames");
        QTest::addColumn<bool>("linkEnds");
        QTest::addColumn<std::vector<FillRecord>>("expected");
        const auto Auto = FillKind::Auto;
        const auto Manual = FillKind::Manual;
        // Net at the stop is 1095 - 100 = 995. The frame at 5300 is exactly 5000 ms after the stop
        // and still counts, giving 1003; the one at 5500 is too late, so its 1120 is ignored. The
        // 4900 ms between 400 and 5300 lie after the stop and count neither as a gap nor as
        // filling time.
        QTest::newRow("auto fill to the limit, settles within 5 s")
            << std::vector<Frame>{{0, 0, '-', 100},          {100, 1, 'a', 100},     {200, 2, 'a', 600, 1, 2},
                                  {300, 4, '-', 1095, 2, 3}, {400, 0, '-', 1102, 2}, {5300, 0, '-', 1103, 2},
                                  {5500, 0, '-', 1120, 2}}
            << false
            << std::vector<FillRecord>{
                   record(1, 100, 300, Auto, FillOutcome::ReachedLimit, 995, 1003, 3, 200)};
        QTest::newRow("operator stops a manual fill")
            << std::vector<Frame>{{0, 1, 'm', 100},
                                  {100, 2, 'm', 500, 1, 1},
                                  {200, 3, '-', 700, 2, 2},
                                  {6000, 0, '-', 700, 2}}
            << false
            << std::vector<FillRecord>{
                   record(1, 0, 200, Manual, FillOutcome::StoppedByOperator, 600, 600, 2, 200)};
        // The aborting frame supplies the weight, 450 - 100 = 350. The next frame shows the bare
        // tare; taken as a settled weight it would give 0, so it has to count as the container
        // being lifted.
        QTest::newRow("aborted auto fill")
            << std::vector<Frame>{{0, 1, 'a', 100},
                                  {100, 2, 'a', 400},
                                  {200, 0, 'x', 450, 2},
                                  {300, 0, '-', 100, 2}}
            << false
            << std::vector<FillRecord>{record(1, 0, 200, Auto, FillOutcome::Aborted, 350, 350, 0, 200)};
        QTest::newRow("link cut in the middle of a fill")
            << std::vector<Frame>{{0, 1, 'a', 100}, {100, 2, 'a', 400, 1, 1}, {200, 2, 'a', 650, 1, 2}}
            << true
            << std::vector<FillRecord>{record(1, 0, 200, Auto, FillOutcome::LinkEnded, 550, 550, 2, 200)};
        // The start at 200 ms closes the first fill while it is still settling, and must not lend
        // it its weight. The second fill has no frame after its stop and comes out through
        // finish().
        QTest::newRow("two fills back to back")
            << std::vector<Frame>{{0, 1, 'a', 100},
                                  {100, 4, '-', 1100, 2, 5},
                                  {200, 1, 'a', 100, 2},
                                  {300, 4, '-', 1090, 3, 6}}
            << true
            << std::vector<FillRecord>{
                   record(1, 0, 100, Auto, FillOutcome::ReachedLimit, 1000, 1000, 5, 100),
                   record(2, 200, 300, Auto, FillOutcome::ReachedLimit, 990, 990, 6, 100)};
        // After a reconnect another machine answers on the link, in the middle of a fill.
        QTest::newRow("another container appears while filling")
            << std::vector<Frame>{{0, 1, 'a', 100, 3},
                                  {100, 2, 'a', 1068, 3, 1},
                                  {200, 2, 'a', 500, 12, 1},
                                  {300, 4, '-', 1107, 13, 3},
                                  {400, 0, '-', 100, 13}}
            << false
            << std::vector<FillRecord>{
                   record(3, 0, 100, Auto, FillOutcome::LinkEnded, 968, 968, 1, 100),
                   record(12, 200, 300, Auto, FillOutcome::ReachedLimit, 1007, 1007, 3, 100)};
        // A stop belongs to the open fill if it carries that fill's number or the next one. Here 3
        // is filling and 13 stops, so the open fill ends as LinkEnded at its own last frame, and
        // 13 gets no record because its start was not seen.
        QTest::newRow("another container's stop while filling")
            << std::vector<Frame>{{0, 1, 'a', 100, 3},
                                  {100, 2, 'a', 1068, 3, 1},
                                  {200, 4, '-', 1107, 13, 3},
                                  {300, 0, '-', 100, 13}}
            << false
            << std::vector<FillRecord>{record(3, 0, 100, Auto, FillOutcome::LinkEnded, 968, 968, 1, 100)};
        // Settling ends when the weight falls away: 1104 - 100 = 1004 is the last reading before
        // the drop and is kept. The 1200 at 400 ms is within 5 s of the stop, yet no longer
        // counts.
        QTest::newRow("container lifted early")
            << std::vector<Frame>{{0, 1, 'a', 100},
                                  {100, 4, '-', 1100, 2},
                                  {200, 0, '-', 1104, 2},
                                  {300, 0, '-', 300, 2},
                                  {400, 0, '-', 1200, 2}}
            << false
            << std::vector<FillRecord>{
                   record(1, 0, 100, Auto, FillOutcome::ReachedLimit, 1000, 1004, 0, 100)};
        // Disconnect and Connect, or one log file ending and the next going on.
        QTest::newRow("link gap, then the same container still filling")
            << std::vector<Frame>{{0, 1, 'a', 100, 5},
                                  {100, 2, 'a', 400, 5, 1},
                                  {5000, 2, 'a', 700, 5, 40, true},
                                  {5100, 4, '-', 1100, 6, 41},
                                  {5200, 0, '-', 1105, 6},
                                  {5300, 0, '-', 100, 6}}
            << false
            << std::vector<FillRecord>{record(5, 0, 5100, Auto, FillOutcome::ReachedLimit, 1000, 1005, 41,
                                              200, 4900, FillJoined | FillGap)};
        // The stop shows 6, the number after 5, so it ends the fill from before the gap. Only the
        // 100 ms seen before the gap are filling time; the 2900 ms without frames become the
        // longest gap and set FillGap, while FillJoined tells that the fill was carried over a
        // link gap.
        QTest::newRow("link gap, then the stop of the same fill")
            << std::vector<Frame>{{0, 1, 'a', 100, 5},
                                  {100, 2, 'a', 600, 5},
                                  {3000, 4, '-', 1100, 6, 30, true},
                                  {3100, 0, '-', 1104, 6},
                                  {3200, 0, '-', 100, 6}}
            << false
            << std::vector<FillRecord>{record(5, 0, 3000, Auto, FillOutcome::ReachedLimit, 1000, 1004, 30,
                                              100, 2900, FillJoined | FillGap)};
        // Container 12 cannot continue a fill of container 3, so that fill comes out as LinkEnded
        // at 100 ms, where its frames stopped. The 1900 ms of silence lie between the two records
        // and mark neither.
        QTest::newRow("link gap, then another machine")
            << std::vector<Frame>{{0, 1, 'a', 100, 3},
                                  {100, 2, 'a', 1068, 3, 1},
                                  {2000, 2, 'a', 500, 12, 1, true},
                                  {2100, 4, '-', 1107, 13, 3},
                                  {2200, 0, '-', 100, 13}}
            << false
            << std::vector<FillRecord>{
                   record(3, 0, 100, Auto, FillOutcome::LinkEnded, 968, 968, 1, 100),
                   record(12, 2000, 2100, Auto, FillOutcome::ReachedLimit, 1007, 1007, 3, 100)};
        QTest::newRow("link gap, nothing after it")
            << std::vector<Frame>{{0, 1, 'a', 100, 3}, {100, 2, 'a', 500, 3, 1}} << true
            << std::vector<FillRecord>{record(3, 0, 100, Auto, FillOutcome::LinkEnded, 400, 400, 1, 100)};
        // The hole is found from the frame times alone, so FillGap is set without FillJoined. Of
        // the 2700 ms from start to stop, 2500 are the hole from 100 to 2600, which leaves 200 of
        // filling time.
        QTest::newRow("frames missing while filling")
            << std::vector<Frame>{{0, 1, 'a', 100},
                                  {100, 2, 'a', 400},
                                  {2600, 2, 'a', 800},
                                  {2700, 4, '-', 1100, 2},
                                  {2800, 0, '-', 100, 2}}
            << false
            << std::vector<FillRecord>{
                   record(1, 0, 2700, Auto, FillOutcome::ReachedLimit, 1000, 1000, 0, 200, 2500, FillGap)};
        // The stop seen only after the container was taken off: no fill's weight.
        QTest::newRow("stop seen with the container gone")
            << std::vector<Frame>{{0, 1, 'a', 100, 5},
                                  {100, 2, 'a', 900, 5},
                                  {4000, 4, '-', 0, 6, 0, true},
                                  {4100, 0, '-', 0, 6}}
            << false
            << std::vector<FillRecord>{record(5, 0, 4000, Auto, FillOutcome::ReachedLimit, -100, -100, 0, 100,
                                              3900, FillJoined | FillGap | FillNetBelowZero)};
    }
    void tracker()
    {
        QFETCH(std::vector<Frame>, frames);
        QFETCH(bool, linkEnds);
        QFETCH(std::vector<FillRecord>, expected);
        const std::vector<FillRecord> got = track(frames, linkEnds);
        QCOMPARE(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            QVERIFY2(got[i] == expected[i],
                     qPrintable(fillCells(got[i]).join(',') + " / " + fillCells(expected[i]).join(',')));
    }

    void statisticsAgainstTwoPasses_data()
    {
        QTest::addColumn<double>("base");
        QTest::newRow("grams") << 1000.0;
        QTest::newRow("near 2^31") << 2147483000.0;
    }
    void statisticsAgainstTwoPasses()
    {
        QFETCH(double, base);
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> spread(-400, 400);
        FillStats stats;
        std::vector<double> settled;
        const qint64 target = qint64(base);
        for (int i = 0; i < 5000; ++i) {
            FillRecord r;
            // Both bases are below INT32_MAX, so the clamp changes nothing and the target stays
            // the value that settledNet is spread around.
            r.target = qint32(std::min<qint64>(target, INT32_MAX));
            r.settledNet = target + spread(rng);
            r.startMs = i * 1000;
            r.endMs = i * 1000 + 800;
            stats.add(r, 100);
            settled.push_back(double(r.settledNet));
            // Fills that did not reach the limit, and one of another target,
            // are counted but not pooled with these.
            FillRecord other = r;
            // Odd rounds give an abort, 2500 in all, and even ones a manual fill that did reach
            // the limit. Neither may enter the pooled figures: one settled net of 3 would already
            // spoil the minimum.
            other.outcome = i % 2 ? FillOutcome::Aborted : FillOutcome::ReachedLimit;
            other.kind = FillKind::Manual;
            other.settledNet = 3;
            other.startMs += 500;
            stats.add(other, 100);
        }
        double mean = 0;
        for (double v : settled)
            mean += v;
        mean /= double(settled.size());
        double ss = 0;
        for (double v : settled)
            ss += (v - mean) * (v - mean);
        const double sd = std::sqrt(ss / double(settled.size() - 1));
        // Within rounding of the mean itself; a sum of squares would miss the
        // spread near 2^31 by far more than this.
        QCOMPARE(stats.targets.size(), size_t(1));
        const TargetFigures& f = stats.targets.front();
        QVERIFY2(std::abs(f.settled.mean() - mean) < 1e-12 * std::abs(mean),
                 qPrintable(QString::number(f.settled.mean() - mean)));
        // The deviation is about 231 g, so this allows some 2e-7 g. Squares summed near 2^31 would
        // reach about 2.3e22, where neighbouring doubles are 4194304 apart, while the squared
        // deviations add up to only about 2.7e8.
        QVERIFY2(std::abs(f.settled.stddev() - sd) < 1e-9 * sd,
                 qPrintable(QString::number(f.settled.stddev() - sd)));
        QCOMPARE(f.settled.min(), *std::min_element(settled.begin(), settled.end()));
        QCOMPARE(stats.count(), qint64(10000));
        QCOMPARE(stats.scored, qint64(5000));
        QCOMPARE(stats.manual, qint64(5000));
        QCOMPARE(stats.byOutcome[size_t(FillOutcome::Aborted)], qint64(2500));
        // With a tolerance of 100, deviations from -400 to -101 are underfills: 300 of 801 equally
        // likely values, so about 1870 of the 5000 fills, and as many overfills. 1000 is a loose
        // floor.
        QVERIFY(f.underfills > 1000 && f.overfills > 1000);
        // A start every 500 ms: 7200 an hour.
        QCOMPARE(stats.fillsPerHour(), 7200.0);
    }

    // The window's statistics in sentences: counts with their nouns, the
    // exceptions only when there are any, no target without fills.
    void statisticsReadAsSentences_data()
    {
        QTest::addColumn<int>("fills");
        QTest::addColumn<bool>("gap");
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<QStringList>("unsaid");
        QTest::newRow("none") << 0 << false << QStringList{"No fills yet."} << QStringList{"Target", "0 g"};
        // The space after "Scored: 1 fill" and the unwanted "1 fills" catch a plural after the
        // number one. A cycle runs from start to start, so a single fill has none.
        QTest::newRow("one") << 1 << false
                             << QStringList{"1 fill: 1 reached limit; 0 of them manual.",
                                            "Target 1000 g, 1 fill:", "Scored: 1 fill ",
                                            "Cycle: not known before two fills in a row"}
                             << QStringList{"Of note", "1 fills"};
        QTest::newRow("three, one with a gap")
            << 3 << true
            << QStringList{"3 fills: 3 reached limit;", "Of note: 1 with a gap in the frames.",
                           "deviation: mean +5.00 g", "Cycle: 10.00 s on average"}
            << QStringList{"joined", "not a fill"};
    }
    void statisticsReadAsSentences()
    {
        QFETCH(int, fills);
        QFETCH(bool, gap);
        QFETCH(QStringList, said);
        QFETCH(QStringList, unsaid);
        FillStats stats;
        for (int i = 0; i < fills; ++i) {
            FillRecord r;
            r.container = i + 1;
            r.target = 1000;
            r.settledNet = 1005;
            r.startMs = 1765866506000 + i * 10000;
            r.endMs = r.startMs + 8000;
            // Just the second fill is marked, so the summary must count 1 gap among the 3 fills.
            r.flags = gap && i == 1 ? FillGap : 0;
            stats.add(r, 10);
        }
        const QString text = fillStatisticsSummary(stats, FillScoring{10, false}).join(u'\n');
        for (const QString& s : said)
            QVERIFY2(text.contains(s), qPrintable(s + " not in:\n" + text));
        for (const QString& s : unsaid)
            QVERIFY2(!text.contains(s), qPrintable(s + " in:\n" + text));
    }

    void histogramBarsMeetTheBand_data()
    {
        QTest::addColumn<qint64>("tolerance");
        QTest::addColumn<int>("bins");
        QTest::newRow("10 g, wide spread") << qint64(10) << 40;
        QTest::newRow("10 g, narrow bars") << qint64(10) << 400;
        QTest::newRow("7 g: no round width divides it") << qint64(7) << 40;
        // Ten bars over deviations from -570 to 120 would be 69 g wide, but the band is only 6 g.
        // As both its edges must be bar edges, a bar can be at most 6 g wide, which takes at least
        // 115 bars.
        QTest::newRow("3 g, bars wider than the band") << qint64(3) << 10;
        QTest::newRow("no band") << qint64(0) << 40;
    }
    void histogramBarsMeetTheBand()
    {
        QFETCH(qint64, tolerance);
        QFETCH(int, bins);
        FillBook book;
        book.setTolerance(tolerance);
        const Histogram empty = book.histogram(bins, 1000);
        // Even without fills the axis must take in the whole band. It counts deviation from the
        // target, and from + width * number of bars is its right-hand end.
        QVERIFY(empty.from <= double(-tolerance) &&
                empty.from + empty.width * double(empty.counts.size()) >= double(tolerance));
        // On both edges of the band, just outside, zero, far off; and a fill
        // of another target and an aborted one, which are not in the bars.
        for (qint64 d :
             {-tolerance, tolerance, -tolerance - 1, tolerance + 1, qint64(0), qint64(-570), qint64(120)}) {
            FillRecord r;
            r.target = 1000;
            r.settledNet = 1000 + d;
            book.add(r);
        }
        FillRecord other;
        other.target = 500;
        book.add(other);
        other.target = 1000;
        other.outcome = FillOutcome::Aborted;
        book.add(other);

        const Histogram h = book.histogram(bins, 1000);
        const TargetFigures& f = *book.stats().forTarget(1000);
        // The start value qint64(0) makes accumulate add in 64 bits. Equal totals mean that no
        // pooled fill falls outside the bars, not even the one at -570.
        QCOMPARE(std::accumulate(h.counts.begin(), h.counts.end(), qint64(0)), f.count());
        // There may be more bars than bins when the band forces narrow ones. For a tolerance of 3
        // and 10 bins the bound is max(10, 1400 / 6 = 233) + 2 = 235, room enough for bars half as
        // wide as the band over a spread of 700 g.
        QVERIFY(h.counts.size() <=
                size_t(std::max<qint64>(bins, 2 * 700 / std::max<qint64>(1, 2 * tolerance))) + 2);
        if (tolerance > 0) {
            // The band's edges are bar edges, and the bars on each side hold
            // exactly the under- and overfills the figures count.
            const double lower = (double(-tolerance) - h.from) / h.width,
                         upper = (double(tolerance) - h.from) / h.width;
            QVERIFY2(std::abs(lower - std::round(lower)) < 1e-9 && std::abs(upper - std::round(upper)) < 1e-9,
                     qPrintable(QStringLiteral("from %1 width %2").arg(h.from).arg(h.width)));
            const auto sum = [&](long a, long b) {
                return std::accumulate(h.counts.begin() + a, h.counts.begin() + b, qint64(0));
            };
            // With a tolerance of 10, the fills at -570 and -11 lie left of the lower edge, those
            // at 11 and 120 right of the upper one. The fills at exactly -10 and 10 are within the
            // band, so a value on an edge must go into the inner bar on both sides.
            QCOMPARE(sum(0, std::lround(lower)), f.underfills);
            QCOMPARE(sum(std::lround(upper), long(h.counts.size())), f.overfills);
            QCOMPARE(f.underfills, qint64(2));
            QCOMPARE(f.overfills, qint64(2));
        }
    }

    void savedLogGivesTheLiveRecords()
    {
        // Frames through the tracker as they come, and through the real CSV
        // writer into a log file that is analysed afterwards.
        std::vector<Frame> frames;
        qint64 ms = QDateTime::currentMSecsSinceEpoch() / 1000 * 1000;
        // Each round is a whole fill of 14 frames: a start, ten while filling, a stop, a settled
        // weight 4 g higher, and the lift. Rounds 3, 10 and 17 end in an abort, so the log carries
        // both outcomes. Weights grow with the round, so records in the wrong order would not
        // match.
        for (int fill = 0; fill < 20; ++fill) {
            const qint64 c = fill + 1;
            frames.push_back({ms += 100, 1, 'a', 100, c});
            for (int k = 1; k <= 10; ++k)
                frames.push_back({ms += 100, 2, 'a', 100 + k * 95, c, k});
            frames.push_back(
                {ms += 100, fill % 7 == 3 ? 0 : 4, fill % 7 == 3 ? 'x' : '-', 1100 + fill, c + 1, 10});
            frames.push_back({ms += 100, 0, '-', 1104 + fill, c + 1, 10});
            frames.push_back({ms += 100, 0, '-', 100, c + 1, 10}); // lifted
        }
        const std::vector<FillRecord> live = track(frames, true);
        QCOMPARE(live.size(), size_t(20));

        QTemporaryDir dir;
        LogModel model;
        for (const Frame& f : frames)
            model.append(makeLogRow(status(f), f.ms, false));
        saveLogFile(dir.path(), "log", model);
        const std::vector<FillRecord> fromLog = fillsInLogs({dir.filePath("log.csv")});
        QCOMPARE(fromLog.size(), live.size());
        for (size_t i = 0; i < live.size(); ++i)
            QVERIFY2(fromLog[i] == live[i],
                     qPrintable(fillCells(fromLog[i]).join(',') + " / " + fillCells(live[i]).join(',')));

        // The same from the command line, without a display.
        QProcess cli;
        cli.start(QStringLiteral(AMBREL_LOGGER), {"--fills", dir.filePath("log.csv")});
        QVERIFY(cli.waitForFinished(20000));
        QCOMPARE(cli.exitCode(), 0);
        // The output must equal the report byte for byte, so the program may print nothing else to
        // standard output.
        QCOMPARE(cli.readAllStandardOutput(), fillReportCsv(live, {}));
    }

    // The log's TIME is the local wall clock, without an offset: at the end
    // of summer time the hour from 02:00 repeats. Fills on both sides of the
    // change, through the real writer, read back at their true instants; then
    // the computer's clock set back by hand in the middle of a fill.
    void clockSetBack()
    {
        // Summer time ends at 01:00 UTC on this date. The two checks after it confirm that before
        // the rest relies on it.
        const qint64 change = QDateTime(QDate(2026, 10, 25), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(change - 1).toString("HH:mm"), QString("02:59"));
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(change).toString("HH:mm"), QString("02:00"));
        std::vector<Frame> frames;
        std::vector<qint64> starts;
        // Appends one fill: 11 frames from the given time on, 100 ms apart, the stop at 1100 ms,
        // five resting frames and the lift. At frame clockStepAt 30 s are taken off ms itself, so
        // the frames after it stay 30 s back as well. The default of -1 matches no frame.
        auto fill = [&](qint64 at, qint64 container, qint64 clockStepAt = -1) {
            starts.push_back(at);
            qint64 ms = at;
            for (int k = 0; k <= 10; ++k, ms += 100)
                frames.push_back(
                    {k == clockStepAt ? (ms -= 30000) : ms, k ? 2 : 1, 'a', 100 + k * 95, container, k});
            frames.push_back({ms, 4, '-', 1100, container + 1, 11});
            for (int k = 0; k < 5; ++k)
                frames.push_back({ms += 100, 0, '-', 1103, container + 1, 11});
            frames.push_back({ms += 100, 0, '-', 100, container + 1, 11}); // lifted
        };
        // The starts lie at -7, -4, -1, 2, 5 and 8 s from the change. The third fill starts at
        // 02:59:59 and stops 100 ms into the repeated hour, so the times in its log rows jump back
        // in the middle of it.
        for (int i = 0; i < 6; ++i)
            fill(change - 7000 + i * 3000, i + 1);
        const size_t beforeStep = frames.size();
        // The step turns the 100 ms between the fifth and sixth frame into -29900 ms. The log
        // reader has to count one frame period there, or the 11 intervals up to the stop would not
        // add up to the 1100 ms checked below.
        fill(change + 7200000, 7, 5); // an hour on, the clock goes back 30 s at its sixth frame
        QTemporaryDir dir;
        LogModel model;
        for (const Frame& f : frames)
            model.append(makeLogRow(status(f), f.ms, false));
        saveLogFile(dir.path(), "log", model);

        const std::vector<FillRecord> got = fillsInLogs({dir.filePath("log.csv")});
        QCOMPARE(got.size(), size_t(7));
        const std::vector<FillRecord> live =
            track({frames.begin(), frames.begin() + qsizetype(beforeStep)}, true);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(got[size_t(i)].startMs, starts[size_t(i)]);
            QVERIFY2(got[size_t(i)] == live[size_t(i)], qPrintable(fillCells(got[size_t(i)]).join(',')));
            QCOMPARE(got[size_t(i)].fillingMs, qint64(1100));
        }
        // Spans from the rows' order where the clock went back: a frame period.
        QCOMPARE(got[6].fillingMs, qint64(1100));
        QCOMPARE(got[6].outcome, FillOutcome::ReachedLimit);

        // One fill each 3 s, across the change: 1200 an hour, not the 2 an
        // hour that an hour counted twice gives; the times name their offset.
        FillStats stats;
        for (const FillRecord& r : got)
            stats.add(r, 10);
        // The seventh fill begins about two hours after the sixth and is added too; the rate stays
        // at 3600 / 3 = 1200 only if so long a pause is kept out of the cycle.
        QCOMPARE(stats.fillsPerHour(), 1200.0);
        // These fills start 7 s before the change and 2 s after it. Without the offset the later
        // one, 02:00:02, would read as the earlier.
        QCOMPARE(fillCell(got[0], ColStart, {}), QString("2026-10-25T02:59:53.000+02:00"));
        QCOMPARE(fillCell(got[3], ColStart, {}), QString("2026-10-25T02:00:02.000+01:00"));
    }

    // Times are formatted by hand for speed: the same text as Qt's own, on
    // both sides of the summer-time changes, before 1970 and far ahead.
    void isoTimesAsQtWritesThem()
    {
        const qint64 change = QDateTime(QDate(2026, 10, 25), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
        const qint64 spring = QDateTime(QDate(2026, 3, 29), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
        // change + 3599999 is the last millisecond of the repeated hour: 02:59:59.999 once more,
        // but at +01:00. Below zero the division has to round down: -1 is 999 ms into the second
        // before the epoch.
        for (qint64 ms : {qint64(0), qint64(-1), qint64(-86400001), qint64(951782400123) /* 2000-02-29 */,
                          change - 1, change, change + 3599999, spring - 1, spring,
                          qint64(4102444800999) /* 2100 */, qint64(1765866506042)}) {
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
            // Qt writes no offset for a plain local time. Moving it to a fixed offset of the same
            // size keeps the wall clock and adds the offset to the text.
            QString qt = local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
            QCOMPARE(isoLocalTime(ms), qt);
        }
    }

    void notALogIsNamed()
    {
        try {
            fillsInLog("a,b,c\r\n1,2,3\r\n", "x.csv");
            QFAIL("read as a log");
        } catch (const AppError& e) {
            QVERIFY2(e.message().startsWith("x.csv:1: not a log of this program"), qPrintable(e.message()));
        }
    }

    // A damaged line in the middle of a log is skipped and named, and the
    // rows around it are read.
    void damagedLinesAreSkippedAndNamed_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("where");
        const QByteArray header = LogModel::captions().join(',').toLatin1() + "\r\n";
        const QByteArray good = "2024/01/01 10:00:01.000,1,1000,900,100,1000,Idle,Stopped,0,false\r\n";
        QTest::newRow("missing cell")
            << header + "2024/01/01 10:00:00.000,1,1000,900,100,1000,Idle,Stopped,0\r\n" + good
            << "x.csv:2: 9 cells, not 10";
        QTest::newRow("bad number")
            << header +
                   "2024/01/01 10:00:00.000,1,1000,900,100,1000,Idle,Stopped,0,false\r\n"
                   "2024/01/01 10:00:00.100,1,10x0,900,100,1000,Idle,Stopped,0,false\r\n" +
                   good
            << "x.csv:3: a number column";
        QTest::newRow("bad time") << header + "yesterday,1,1000,900,100,1000,Idle,Stopped,0,false\r\n" + good
                                  << "x.csv:2: TIME is not a time";
        QTest::newRow("zeros inside")
            << header + good + QByteArray(40, '\0') + "\r\n" + good << "x.csv:3: an empty line";
    }
    void damagedLinesAreSkippedAndNamed()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, where);
        QStringList warnings;
        fillsInLog(content, "x.csv", &warnings);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(where) &&
                     warnings.first().endsWith(", skipped (a damaged line)"),
                 qPrintable(warnings.first()));
    }

    // One damaged line in the middle of one of three logs: every fill is
    // read, the one it falls in says so, and the exit code tells a script.
    void aDamagedMiddleLineCostsNoFill()
    {
        QTemporaryDir dir;
        QStringList logs;
        qint64 ms = 1765866506000;
        for (int file = 0; file < 3; ++file) {
            LogModel model;
            for (int fill = 0; fill < 2; ++fill) {
                // Numbers run from 1 to 6 over the three files, and a stop weighs 1100 + c, so the
                // settled nets are 1001 to 1006 and comparing them checks the order too. Here the
                // stop still carries c and the number moves on with the lift, which the tracker
                // must accept as well.
                const int c = file * 2 + fill + 1;
                model.append(makeLogRow(status({ms += 100, 1, 'a', 100, c}), ms, false));
                model.append(makeLogRow(status({ms += 100, 2, 'a', 600, c}), ms, false));
                model.append(makeLogRow(status({ms += 100, 4, '-', 1100 + c, c, 10}), ms, false));
                model.append(makeLogRow(status({ms += 100, 0, '-', 100, c + 1, 10}), ms, false));
            }
            saveLogFile(dir.path(), QStringLiteral("log%1").arg(file), model);
            logs << dir.filePath(QStringLiteral("log%1.csv").arg(file));
        }
        const std::vector<FillRecord> whole = fillsInLogs(logs);
        QCOMPARE(whole.size(), size_t(6));
        QList<QByteArray> lines = testfiles::content(logs[1]).split('\n');
        lines[2] = "2025-12-16 07:28:27.0\x01\x02garbage\r"; // the second row of the file's first fill
        QVERIFY(testfiles::writeFile(logs[1], lines.join('\n')));
        QStringList warnings;
        const std::vector<FillRecord> got = fillsInLogs(logs, {}, &warnings);
        QCOMPARE(got.size(), whole.size());
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(logs[1] + ":3: "), qPrintable(warnings.first()));
        int marked = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            marked += (got[i].flags & FillDamagedInput) != 0;
            QCOMPARE(got[i].settledNet, whole[i].settledNet);
        }
        QCOMPARE(marked, 1);
        // Two fills come from the first log, so index 2 is the first fill of the second log, the
        // damaged one.
        QVERIFY(got[2].flags & FillDamagedInput);

        QProcess cli;
        cli.start(QStringLiteral(AMBREL_LOGGER), QStringList{"--fills"} + logs);
        QVERIFY(cli.waitForFinished(20000));
        // A script can tell by the 5 that the report, though printed, rests on damaged input.
        QCOMPARE(cli.exitCode(), 5);
        QVERIFY(cli.readAllStandardOutput().contains("rests on a damaged log line"));
        QVERIFY(cli.readAllStandardError().contains((logs[1] + ":3: ").toLocal8Bit()));
    }

    // What a power cut leaves behind, made from a log the real writer wrote:
    // its last line cut short or followed by zeros, an empty file beside it.
    void whatAPowerCutLeavesIsRead_data()
    {
        QTest::addColumn<int>("cut");         // bytes taken off the end
        QTest::addColumn<QByteArray>("tail"); // then appended
        // Cuts of 17 and 30 bytes stay within the last line, the lift of the third fill, so that
        // fill's start and stop survive.
        QTest::newRow("last line cut") << 17 << QByteArray();
        QTest::newRow("cut, zeros after") << 30 << QByteArray(3000, '\0');
        QTest::newRow("zeros after a whole line") << 0 << QByteArray(4000, '\0');
    }
    void whatAPowerCutLeavesIsRead()
    {
        QFETCH(int, cut);
        QFETCH(QByteArray, tail);
        QTemporaryDir dir;
        LogModel model;
        qint64 ms = 1765866506000;
        for (int fill = 0; fill < 3; ++fill) {
            model.append(makeLogRow(status({ms += 100, 1, 'a', 100, fill + 1}), ms, false));
            model.append(makeLogRow(status({ms += 100, 4, '-', 1100 + fill, fill + 1, 10}), ms, false));
            model.append(makeLogRow(status({ms += 100, 0, '-', 100, fill + 2, 10}), ms, false));
        }
        saveLogFile(dir.path(), "log", model);
        const QString log = dir.filePath("log.csv");
        const QByteArray whole = testfiles::content(log);
        QByteArray damaged = whole.left(whole.size() - cut) + tail;
        QVERIFY(testfiles::writeFile(log, damaged));
        QVERIFY(testfiles::writeFile(dir.filePath("empty.csv"), {}));
        // A link, not a copy: the reader has to notice that both names lead to one file, or the
        // three fills would be counted twice.
        QVERIFY(QFile::link(log, dir.filePath("same.csv")));

        // What the lines before the damage give.
        const QByteArray intact = cut ? whole.left(whole.lastIndexOf('\n', whole.size() - 2) + 1) : whole;
        const std::vector<FillRecord> expected = fillsInLog(intact, "intact.csv");
        QCOMPARE(expected.size(), size_t(3));
        QStringList warnings;
        const std::vector<FillRecord> got =
            fillsInLogs({log, dir.filePath("empty.csv"), dir.filePath("same.csv")}, {}, &warnings);
        QCOMPARE(got, expected);
        const QString joined = warnings.join('\n');
        QVERIFY2(cut == 0 || joined.contains(log + ":10: the last line is damaged"), qPrintable(joined));
        QVERIFY2(joined.contains(dir.filePath("empty.csv") + ": empty, skipped"), qPrintable(joined));
        QVERIFY2(joined.contains(dir.filePath("same.csv") + ": named more than once, read once"),
                 qPrintable(joined));
        // Zeros after a whole last line bring no warning, so without a cut only the empty and the
        // repeated file are named.
        QCOMPARE(warnings.size(), cut ? 3 : 2);

        // The command line reports the same, and says what it skipped.
        QProcess cli;
        cli.start(QStringLiteral(AMBREL_LOGGER), {"--fills", log, dir.filePath("empty.csv")});
        QVERIFY(cli.waitForFinished(20000));
        // Damage at the very end leaves the exit code at 0, unlike the damaged middle line above.
        QCOMPARE(cli.exitCode(), 0);
        QCOMPARE(cli.readAllStandardOutput(), fillReportCsv(expected, {}));
        QVERIFY(cli.readAllStandardError().contains("warning: " + dir.filePath("empty.csv").toLocal8Bit()));
    }

    // The exit code is 2 for a call that names no log and 1 for a log that cannot be read. One
    // QProcess serves the three runs, so each must have finished before the next start.
    void commandLineErrors()
    {
        QProcess cli;
        cli.start(QStringLiteral(AMBREL_LOGGER), {"--fills"});
        QVERIFY(cli.waitForFinished(20000));
        QCOMPARE(cli.exitCode(), 2);
        cli.start(QStringLiteral(AMBREL_LOGGER), {"--fills", "/nonexistent/x.csv"});
        QVERIFY(cli.waitForFinished(20000));
        QCOMPARE(cli.exitCode(), 1);
        QVERIFY(cli.readAllStandardError().startsWith("/nonexistent/x.csv: "));
        // Endless, and no line in it: refused at once, in bounded memory.
        cli.start(QStringLiteral(AMBREL_LOGGER), {"--fills", "/dev/zero"});
        QVERIFY(cli.waitForFinished(20000));
        QCOMPARE(cli.exitCode(), 1);
        QVERIFY(cli.readAllStandardError().startsWith("/dev/zero:1: a line longer than any log line"));
        // Refused input must leave standard output empty, so that a script cannot take a partial
        // report for a result.
        QCOMPARE(cli.readAllStandardOutput(), QByteArray());
    }
};

// The tests run with a QCoreApplication and need no display. The moc output has to be included
// after this because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestFills)
#include "tst_fills.moc"
