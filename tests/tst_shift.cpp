/*
 * Checks how working time is divided into shifts and states, and the figures drawn from it.
 * ShiftPlan finds the shift that holds a moment; ShiftAccount takes frames and fills in time order
 * and hands out finished shifts; shiftFigures() turns one shift's times into OEE and its factors.
 * These are fed with made-up times, so a whole night passes in a moment. The last two tests go
 * through shifts.csv instead, first with ShiftFilesOutput in this process and then with the
 * recorder run against the simulator.
 */
#include "TestFiles.h"
#include "shift/ShiftAccount.h"
#include "shiftfiles/ShiftFilesOutput.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

using namespace ambrel;

namespace {

// The text carries no offset, so it is read in the time zone in force at the call. A test that
// needs a certain zone has to set it first.
qint64 at(const char* local)
{
    return QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate).toMSecsSinceEpoch();
}

// The two kinds of status differ in the fill fields alone, so a change between filling and ready
// is all that the account sees.
DeviceStatus running(bool filling)
{
    DeviceStatus s;
    s.StartState = 1;
    s.MenuItem = 1;
    s.AutoFill = filling;
    s.FillStatus = filling ? 2 : 0;
    return s;
}

// Fields not set here keep the defaults of FillRecord; a test that needs a weight adds it.
FillRecord fillBetween(qint64 startMs, qint64 endMs)
{
    FillRecord r;
    r.startMs = startMs;
    r.endMs = endMs;
    r.kind = FillKind::Auto;
    r.outcome = FillOutcome::ReachedLimit;
    return r;
}

constexpr qint64 Minute = 60 * 1000;

} // namespace

// Shifts, the time of each in its states, and the stops, from frames as
// they come, in a time zone with clock changes.
class TestShift : public QObject {
    Q_OBJECT

    // A line that fills a container a minute from `from` to `to` (frames a
    // second), except in the gaps given (no fill completes; frames come on,
    // the line ready), and silent (no frames at all) in `silent`.
    struct Line {
        // Begin and end in milliseconds since the epoch. The end is not part of the span, so a
        // line idle until 14:20:00 is filling again at that second.
        std::vector<std::pair<qint64, qint64>> idle, silent;
    };
    // Plays a line second by second into a new account and returns the shifts in the order they
    // were finished. Each minute counted from `from` has 40 s of filling, a completed fill at
    // second 40 and 20 s of ready. That short pause must not count as a stop: the rows without a
    // gap expect 0 stop minutes.
    static std::vector<ShiftTimes> run(const ShiftPlan& plan, qint64 from, qint64 to, const Line& line)
    {
        ShiftAccount account(plan, 5 * Minute);
        std::vector<ShiftTimes> out;
        auto in = [](const std::vector<std::pair<qint64, qint64>>& spans, qint64 t) {
            return std::any_of(spans.begin(), spans.end(),
                               [&](const auto& s) { return t >= s.first && t < s.second; });
        };
        qint64 fillStart = from;
        for (qint64 t = from; t < to; t += 1000) {
            // A silent second skips advance() as well as the frame, so the account learns of the
            // gap from the first frame after it.
            if (in(line.silent, t))
                continue;
            const bool idle = in(line.idle, t);
            // The cycle is counted from `from`, not from the clock. The idle and silent spans in
            // the table start and end on whole minutes from there, so no fill is cut in half.
            const bool filling = !idle && (t - from) % Minute < 40 * 1000;
            account.frame(running(filling), t);
            if (!idle && (t - from) % Minute == 0)
                fillStart = t;
            if (!idle && (t - from) % Minute == 40 * 1000)
                account.fill(fillBetween(fillStart, t));
            // Called after the frame and fill of the same moment, so both have reached the account
            // before it may hand out a shift.
            for (ShiftTimes& s : account.advance(t))
                out.push_back(std::move(s));
        }
        // The last frame lies one second before `to`; finish() accounts for the time up to `to`
        // and returns the shift still open.
        for (ShiftTimes& s : account.finish(to))
            out.push_back(std::move(s));
        return out;
    }

private slots:
    void shiftsFollowTheLocalClock_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("expected"); // name and hours of the shift holding it
        // Exactly 06:00 is already Early: the beginning of a shift belongs to it.
        QTest::newRow("early") << "2026-06-10T06:00:00"
                               << "Early 8";
        QTest::newRow("night, before midnight") << "2026-06-10T23:10:00"
                                                << "Night 8";
        // One minute before the end, still in the shift that began at 22:00 the day before.
        QTest::newRow("night, after midnight") << "2026-06-11T05:59:00"
                                               << "Night 8";
        // From 22:00 to 06:00 the clock shows eight hours, but the hour put back in October passes
        // twice, which makes nine.
        QTest::newRow("night of the autumn change") << "2026-10-25T01:00:00"
                                                    << "Night 9";
        // In March an hour is skipped, and seven are left.
        QTest::newRow("night of the spring change") << "2026-03-29T04:00:00"
                                                    << "Night 7";
    }
    void shiftsFollowTheLocalClock()
    {
        QFETCH(QString, start);
        QFETCH(QString, expected);
        // Has to come before parse() and at(), since the shift times and the start are both local.
        const auto berlin = testfiles::inTimeZone("Europe/Berlin");
        QString problem;
        const std::optional<ShiftPlan> plan =
            ShiftPlan::parse("06:00 Early, 14:00 Late, 22:00 Night", "10:00-10:15", &problem);
        QVERIFY2(plan, qPrintable(problem));
        const ShiftPlan::Period p = plan->periodAt(at(start.toLatin1().constData()));
        // The length is taken from the real milliseconds between the two ends, so a clock change
        // shows up in it.
        QCOMPARE(p.name + u' ' + QString::number((p.endMs - p.beginMs) / (60 * Minute)), expected);
    }

    void definitionsRefusedByName_data()
    {
        QTest::addColumn<QString>("shifts");
        QTest::addColumn<QString>("breaks");
        // The first three rows are refused for their shifts, since an empty list of breaks is
        // valid elsewhere in these tests. The last two are refused for the break.
        QTest::newRow("no time") << "Early"
                                 << "";
        QTest::newRow("hour 24") << "24:00"
                                 << "";
        QTest::newRow("twice the same") << "06:00, 06:00 Again"
                                        << "";
        QTest::newRow("a break of no length") << "06:00"
                                              << "10:00-10:00";
        QTest::newRow("a break without an end") << "06:00"
                                                << "10:00";
    }
    void definitionsRefusedByName()
    {
        QFETCH(QString, shifts);
        QFETCH(QString, breaks);
        QString problem;
        // A refusal gives no plan and has to leave a text that says why.
        QVERIFY(!ShiftPlan::parse(shifts, breaks, &problem));
        QVERIFY(!problem.isEmpty());
    }

    // Every second of a shift in exactly one state; stops split where a
    // shift ends, breaks taken out of them.
    void everySecondInOneState_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("idleFrom"); // no fill completes (frames come, ready)
        QTest::addColumn<QString>("idleTo");
        QTest::addColumn<QString>("silentFrom"); // no frames at all
        QTest::addColumn<QString>("silentTo");
        QTest::addColumn<QString>("expected"); // per shift: "name planned-min stop-min nof-min", "; " between
        // Ten hours of data touch three shifts: one hour of Late from 21:00, the whole Night of
        // 480 minutes and one hour of Early until 07:00.
        QTest::newRow("a shift across midnight") << "2026-06-10T21:00:00"
                                                 << "2026-06-11T07:00:00"
                                                 << ""
                                                 << ""
                                                 << ""
                                                 << ""
                                                 << "Late 60 0 0; Night 480 0 0; Early 60 0 0";
        // The night of nine real hours, so 540 planned minutes and no stop made up by the change.
        QTest::newRow("a clock change inside a shift") << "2026-10-24T22:00:00"
                                                       << "2026-10-25T06:00:00"
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << "Night 540 0 0";
        // The 30 minutes from 13:50 to 14:20 are split at 14:00 into 10 for Early and 20 for Late.
        QTest::newRow("a stop across a shift boundary") << "2026-06-10T13:00:00"
                                                        << "2026-06-10T15:00:00"
                                                        << "2026-06-10T13:50:00"
                                                        << "2026-06-10T14:20:00"
                                                        << ""
                                                        << ""
                                                        << "Early 60 10 0; Late 60 20 0";
        // Time without frames is counted both as a stop and in its own state, hence 30 twice.
        QTest::newRow("a period without frames") << "2026-06-10T08:00:00"
                                                 << "2026-06-10T09:00:00"
                                                 << ""
                                                 << ""
                                                 << "2026-06-10T08:10:00"
                                                 << "2026-06-10T08:40:00"
                                                 << "Early 60 30 30";
        // The data cover 90 minutes; less the break of 15 that is 75 planned. The line idles for
        // 40 minutes from 09:50, and without the break 25 of them are a stop.
        QTest::newRow("a break inside a stop") << "2026-06-10T09:30:00"
                                               << "2026-06-10T11:00:00"
                                               << "2026-06-10T09:50:00"
                                               << "2026-06-10T10:30:00"
                                               << ""
                                               << ""
                                               << "Early 75 25 0";
    }
    void everySecondInOneState()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, idleFrom);
        QFETCH(QString, idleTo);
        QFETCH(QString, silentFrom);
        QFETCH(QString, silentTo);
        QFETCH(QString, expected);
        const auto berlin = testfiles::inTimeZone("Europe/Berlin");
        const ShiftPlan plan =
            *ShiftPlan::parse("06:00 Early, 14:00 Late, 22:00 Night", "10:00-10:15", nullptr);
        Line line;
        // The temporary byte array lives until the end of the full expression, so the pointer
        // stays valid while at() reads it.
        auto ms = [](const QString& t) { return at(t.toLatin1().constData()); };
        if (!idleFrom.isEmpty())
            line.idle.emplace_back(ms(idleFrom), ms(idleTo));
        if (!silentFrom.isEmpty())
            line.silent.emplace_back(ms(silentFrom), ms(silentTo));
        const std::vector<ShiftTimes> shifts = run(plan, ms(from), ms(to), line);
        QStringList got;
        for (const ShiftTimes& s : shifts) {
            qint64 all = 0;
            for (qint64 v : s.ms)
                all += v;
            // Each second once: the states add up to the shift's time in the data.
            QCOMPARE(all, s.toMs - s.fromMs);
            // A shift is cut to the data: with data from 21:00, Late is counted from 21:00
            // although its period begins at 14:00.
            QCOMPARE(s.fromMs, std::max(s.period.beginMs, ms(from)));
            QCOMPARE(s.toMs, std::min(s.period.endMs, ms(to)));
            const qint64 planned = s.plannedMs();
            // Stops within a frame period and a fill of their true length.
            got << QStringLiteral("%1 %2 %3 %4")
                       .arg(s.period.name)
                       .arg(planned / Minute)
                       .arg((s.stopMs() + Minute / 2) / Minute)
                       .arg((s.ms[size_t(LineState::NoFrames)] + Minute / 2) / Minute);
        }
        QCOMPARE(got.join(QStringLiteral("; ")), expected);
    }

    // OEE and its factors from a shift's times, each unknown for its own reason.
    void oeeAndItsFactors_data()
    {
        QTest::addColumn<qint64>("plannedMin");
        QTest::addColumn<qint64>("stopMin");
        QTest::addColumn<qint64>("fills");
        QTest::addColumn<qint64>("idealCycleS"); // 0: none
        QTest::addColumn<qint64>("judged");
        QTest::addColumn<qint64>("good");
        QTest::addColumn<QString>("expected"); // "A P Q OEE", "-" unknown
        // Availability is (480 - 48) / 480 = 0.900. In the 432 minutes left, 800 fills of 30 s
        // take 24000 of 25920 s, which is 0.926. Quality is 792 / 800 = 0.990, and the product of
        // the three is 0.825.
        QTest::newRow("a good shift") << qint64(480) << qint64(48) << qint64(800) << qint64(30) << qint64(800)
                                      << qint64(792) << "0.900 0.926 0.990 0.825";
        // Without an ideal cycle the performance is unknown, and one unknown factor makes OEE
        // unknown too.
        QTest::newRow("no ideal cycle") << qint64(480) << qint64(0) << qint64(10) << qint64(0) << qint64(10)
                                        << qint64(10) << "1.000 - 1.000 -";
        // 960 fills of 30 s fill the 480 minutes completely, so performance is 1. Nothing was
        // judged, so quality has no base to divide by.
        QTest::newRow("no product") << qint64(480) << qint64(0) << qint64(960) << qint64(30) << qint64(0)
                                    << qint64(0) << "1.000 1.000 - -";
        // Availability is a known 0, but no running time is left to measure performance against.
        // OEE is then unknown, not 0.
        QTest::newRow("stopped all shift") << qint64(480) << qint64(480) << qint64(0) << qint64(30)
                                           << qint64(0) << qint64(0) << "0.000 - - -";
    }
    void oeeAndItsFactors()
    {
        QFETCH(qint64, plannedMin);
        QFETCH(qint64, stopMin);
        QFETCH(qint64, fills);
        QFETCH(qint64, idealCycleS);
        QFETCH(qint64, judged);
        QFETCH(qint64, good);
        QFETCH(QString, expected);
        ShiftTimes t;
        // The span is 30 minutes longer than planned and a break takes exactly those out again:
        // 510 - 30 = 480. This fails if the break is counted as planned time.
        t.period.beginMs = t.fromMs = 0;
        t.period.endMs = t.toMs = (plannedMin + 30) * Minute;
        t.ms[size_t(LineState::Break)] = 30 * Minute;
        // Rows with stopMin 0 add a stop of no length, which has to count for nothing.
        t.stops.push_back({0, stopMin * Minute, stopMin * Minute, "not given"});
        t.autoFills = fills;
        t.judged = judged;
        t.good = good;
        // The table gives seconds and the function takes milliseconds; 0 in the table stands for
        // no ideal cycle at all.
        const ShiftFigures f =
            shiftFigures(t, idealCycleS > 0 ? std::optional<qint64>(idealCycleS * 1000) : std::nullopt);
        auto text = [](const std::optional<double>& v) {
            return v ? QString::number(*v, 'f', 3) : QString("-");
        };
        QCOMPARE(
            QStringList({text(f.availability), text(f.performance), text(f.quality), text(f.oee)}).join(' '),
            expected);
        // Each factor not given says why.
        qsizetype unknown = 0;
        for (const auto& factor : {f.availability, f.performance, f.quality})
            unknown += !factor;
        // One reason for each unknown factor. OEE is not counted, so the shift stopped throughout
        // has two.
        QCOMPARE(f.missing.size(), unknown);
    }

    void theFastestSustainedCycle()
    {
        // 30 s cycles, with 40 at 25 s in the middle: 25 s sustained over 20.
        std::vector<qint64> starts{0};
        // 100 cycles, of which those numbered 30 to 69 are the fast ones.
        for (int i = 0; i < 100; ++i)
            starts.push_back(starts.back() + (i >= 30 && i < 70 ? 25000 : 30000));
        QCOMPARE(fastestSustainedCycle(starts), std::optional<qint64>(25000));
        // Three starts make two cycles, too few to be called sustained, so there is no result
        // instead of 1 s.
        QCOMPARE(fastestSustainedCycle({0, 1000, 2000}), std::nullopt);
    }

    // A good package is decided as a lot decides it: in whole numbers, so a
    // package exactly at T1 or at the upper limit is good whatever the density.
    void goodPackagesAtTheirLimits_data()
    {
        QTest::addColumn<double>("nominal");
        QTest::addColumn<double>("density"); // 0: grams
        QTest::addColumn<double>("upper");
        QTest::addColumn<qint64>("grams");
        QTest::addColumn<int>("good");
        // The limit for a nominal 500 g is 485 g, and a package exactly on it is good. An upper
        // limit of 0 means that there is none.
        QTest::newRow("at T1, g") << 500.0 << 0.0 << 0.0 << qint64(485) << 1;
        QTest::newRow("below T1, g") << 500.0 << 0.0 << 0.0 << qint64(484) << 0;
        // 1970 ml at 1.1 weigh exactly 2167 g. Dividing the grams by the density in floating point
        // could land just beside 1970 and turn the result, so this row guards the comparison.
        QTest::newRow("at T1, ml at 1.1") << 2000.0 << 1.1 << 0.0 << qint64(2167) << 1; // 1970 ml
        QTest::newRow("below T1, ml at 1.1") << 2000.0 << 1.1 << 0.0 << qint64(2166) << 0;
        // The upper limit here equals the lower one, so 2167 g sits on both at once and has to
        // pass both.
        QTest::newRow("at the upper limit, ml at 1.1") << 2000.0 << 1.1 << 1970.0 << qint64(2167) << 1;
        QTest::newRow("above the upper limit, g") << 500.0 << 0.0 << 510.0 << qint64(511) << 0;
    }
    void goodPackagesAtTheirLimits()
    {
        QFETCH(double, nominal);
        QFETCH(double, density);
        QFETCH(double, upper);
        QFETCH(qint64, grams);
        QFETCH(int, good);
        QTemporaryDir dir;
        Product p;
        p.nominal = nominal;
        p.byVolume = density > 0;
        // A product by weight gets a density of 1, not the 0 that marks it in the table.
        p.density = density > 0 ? density : 1;
        p.upperLimit = upper;
        ShiftSettings settings;
        settings.enabled = true;
        // A single shift from midnight holds the current time whatever the hour at which the test
        // runs.
        settings.plan = *ShiftPlan::parse("00:00 Day", "", nullptr);
        ShiftFilesOutput out(dir.path(), settings, p);
        const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
        out.frame(running(true), t0);
        FillRecord r = fillBetween(t0, t0 + 1000);
        r.settledNet = grams;
        r.target = qint32(grams);
        out.fill(r);
        // The deadline has already run out when stop() is called, and the row still has to be in
        // the file afterwards.
        out.stop(QDeadlineTimer(0));
        const auto lines = testfiles::csvRecords(testfiles::content(ShiftFilesOutput::fileName(dir.path())));
        QCOMPARE(lines.size(), 1);
        // The package is judged in each row; just the verdict in GOOD changes.
        QCOMPARE(lines[0].value("JUDGED"), QString("1"));
        QCOMPARE(lines[0].value("GOOD"), QString::number(good));
    }

    // The recorder with shifts, against the simulator: at its end a line of
    // shifts.csv whose states add up to the time it saw, with the fills the
    // machine made.
    void theRecorderWritesItsShift()
    {
        QTemporaryDir dir;
        QProcess sim, recorder;
        // "--log-fills" gives the simulator's own list of fills, which is the reference for the
        // counts in shifts.csv.
        sim.start(QStringLiteral(AMBREL_SIM),
                  {"--link", dir.filePath("port"), "--self-check", "0", "--rate", "100", "--speed", "40",
                   "--cycle", "6", "--log-fills", dir.filePath("fills.txt")});
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(QFile::exists(dir.filePath("port")));
        QDir().mkpath(dir.filePath("out"));
        recorder.setStandardOutputFile(dir.filePath("events.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", dir.filePath("port"), "--out", dir.filePath("out"), "--shifts",
                        "00:00 Day", "--ideal-cycle", "2", "--stop-after", "30s", "--nominal", "500"});
        QVERIFY(recorder.waitForStarted());
        // Waits for the work done instead of a fixed time, so the shift has at least six fills in
        // it however slow the machine.
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(dir.filePath("fills.txt")).size() >= 6, 60000);
        // The signal comes long before the shift is over, so the recorder has to write the
        // unfinished shift as it stops.
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.kill();
        sim.waitForFinished();
        const auto shifts = testfiles::csvRecords(testfiles::content(dir.filePath("out/shifts.csv")));
        // One shift in the plan and one recording give one row.
        QCOMPARE(shifts.size(), 1);
        const auto& s = shifts.front();
        QCOMPARE(s.value("SHIFT"), QString("Day"));
        double states = 0;
        // These are the column names of shifts.csv. A missing one would be read as an empty text,
        // add 0 and make the sum too small.
        for (const char* c : {"FILLING S", "READY S", "MENU S", "STOPPED S", "NO FRAMES S", "BREAK S"})
            states += s.value(c).toDouble();
        // msecsTo() runs here from the end back to the beginning and is negative; dividing by
        // -1000.0 gives positive seconds, as -30000 gives 30.
        const double seen =
            double(QDateTime::fromString(s.value("SEEN TO"), Qt::ISODateWithMs)
                       .msecsTo(QDateTime::fromString(s.value("SEEN FROM"), Qt::ISODateWithMs))) /
            -1000.0;
        // The sum is made of six figures read back from text, so it is compared with a tolerance
        // and not for equality.
        QVERIFY2(std::abs(states - seen) < 0.2, qPrintable(QString("%1 against %2").arg(states).arg(seen)));
        QVERIFY(s.value("FILLING S").toDouble() > 0);
        // Aborted fills are in the simulator's list too, so all three counts are needed to reach
        // its size.
        QCOMPARE(s.value("FILLS AUTO").toInt() + s.value("FILLS MANUAL").toInt() +
                     s.value("FILLS ABORTED").toInt(),
                 int(testfiles::simulatorFills(dir.filePath("fills.txt")).size()));
        QCOMPARE(s.value("IDEAL CYCLE S"), QString("2.0"));
        // Both can be known because "--ideal-cycle" was given and the line was running.
        QVERIFY(!s.value("AVAILABILITY").isEmpty() && !s.value("PERFORMANCE").isEmpty());
        QVERIFY(!s.value("QUALITY").isEmpty()); // judged against the product
    }
};

// No window is created in this test, so it runs without a display; the recorder is a process of
// its own.
QTEST_GUILESS_MAIN(TestShift)
#include "tst_shift.moc"
