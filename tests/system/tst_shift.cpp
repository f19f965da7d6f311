#include "MqttBroker.h"
#include "TestFiles.h"
#include "line/ShiftAccount.h"
#include "line/ShiftCount.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"
#include "publish/PublishMessages.h"
#include "shiftfiles/ShiftFilesOutput.h"
#include "shiftfiles/ShiftPdf.h"
#include "shiftfiles/ShiftView.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

using namespace ambrel;

namespace {

qint64 at(const char* local)
{
    return QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate).toMSecsSinceEpoch();
}

DeviceStatus running(bool filling)
{
    DeviceStatus s;
    s.StartState = 1;
    s.MenuItem = 1;
    s.AutoFill = filling;
    s.FillStatus = filling ? 2 : 0;
    return s;
}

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
        std::vector<std::pair<qint64, qint64>> idle, silent;
    };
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
            if (in(line.silent, t))
                continue;
            const bool idle = in(line.idle, t);
            const bool filling = !idle && (t - from) % Minute < 40 * 1000;
            account.frame(running(filling), t);
            if (!idle && (t - from) % Minute == 0)
                fillStart = t;
            if (!idle && (t - from) % Minute == 40 * 1000)
                account.fill(fillBetween(fillStart, t));
            for (ShiftTimes& s : account.advance(t))
                out.push_back(std::move(s));
        }
        for (ShiftTimes& s : account.finish(to))
            out.push_back(std::move(s));
        return out;
    }

private slots:
    void shiftsFollowTheLocalClock_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("expected"); // name and hours of the shift holding it
        QTest::newRow("early") << "2026-06-10T06:00:00"
                               << "Early 8";
        QTest::newRow("night, before midnight") << "2026-06-10T23:10:00"
                                                << "Night 8";
        QTest::newRow("night, after midnight") << "2026-06-11T05:59:00"
                                               << "Night 8";
        QTest::newRow("night of the autumn change") << "2026-10-25T01:00:00"
                                                    << "Night 9";
        QTest::newRow("night of the spring change") << "2026-03-29T04:00:00"
                                                    << "Night 7";
    }
    void shiftsFollowTheLocalClock()
    {
        QFETCH(QString, start);
        QFETCH(QString, expected);
        const auto berlin = testfiles::inTimeZone("Europe/Berlin");
        QString problem;
        const std::optional<ShiftPlan> plan =
            ShiftPlan::parse("06:00 Early, 14:00 Late, 22:00 Night", "10:00-10:15", &problem);
        QVERIFY2(plan, qPrintable(problem));
        const ShiftPlan::Period p = plan->periodAt(at(start.toLatin1().constData()));
        QCOMPARE(p.name + u' ' + QString::number((p.endMs - p.beginMs) / (60 * Minute)), expected);
    }

    void definitionsRefusedByName_data()
    {
        QTest::addColumn<QString>("shifts");
        QTest::addColumn<QString>("breaks");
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
        QTest::newRow("a shift across midnight") << "2026-06-10T21:00:00"
                                                 << "2026-06-11T07:00:00"
                                                 << ""
                                                 << ""
                                                 << ""
                                                 << ""
                                                 << "Late 60 0 0; Night 480 0 0; Early 60 0 0";
        QTest::newRow("a clock change inside a shift") << "2026-10-24T22:00:00"
                                                       << "2026-10-25T06:00:00"
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << "Night 540 0 0";
        QTest::newRow("a stop across a shift boundary") << "2026-06-10T13:00:00"
                                                        << "2026-06-10T15:00:00"
                                                        << "2026-06-10T13:50:00"
                                                        << "2026-06-10T14:20:00"
                                                        << ""
                                                        << ""
                                                        << "Early 60 10 0; Late 60 20 0";
        QTest::newRow("a period without frames") << "2026-06-10T08:00:00"
                                                 << "2026-06-10T09:00:00"
                                                 << ""
                                                 << ""
                                                 << "2026-06-10T08:10:00"
                                                 << "2026-06-10T08:40:00"
                                                 << "Early 60 30 30";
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
        QTest::newRow("a good shift") << qint64(480) << qint64(48) << qint64(800) << qint64(30) << qint64(800)
                                      << qint64(792) << "0.900 0.926 0.990 0.825";
        QTest::newRow("no ideal cycle") << qint64(480) << qint64(0) << qint64(10) << qint64(0) << qint64(10)
                                        << qint64(10) << "1.000 - 1.000 -";
        QTest::newRow("no product") << qint64(480) << qint64(0) << qint64(960) << qint64(30) << qint64(0)
                                    << qint64(0) << "1.000 1.000 - -";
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
        t.period.beginMs = t.fromMs = 0;
        t.period.endMs = t.toMs = (plannedMin + 30) * Minute;
        t.ms[size_t(LineState::Break)] = 30 * Minute;
        t.stops.push_back({0, stopMin * Minute, stopMin * Minute, "not given"});
        t.autoFills = fills;
        t.judged = judged;
        t.good = good;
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
        QCOMPARE(f.missing.size(), unknown);
    }

    // MTBF and MTTR per shift: the run time and the stop time over the
    // stops (their parts in the shift), none without a stop; in shifts.csv
    // and the shift's JSON.
    void theTimeBetweenStops_data()
    {
        QTest::addColumn<QList<qint64>>("stopMin"); // each stop's minutes in the shift
        QTest::addColumn<QString>("expected");      // "stops MTBF MTTR" in minutes, "-" not given
        QTest::newRow("no stop") << QList<qint64>{} << "0 - -";
        QTest::newRow("one stop") << QList<qint64>{48} << "1 432 48";
        QTest::newRow("three stops") << QList<qint64>{10, 20, 30} << "3 140 20";
        QTest::newRow("stopped all shift") << QList<qint64>{480} << "1 0 480";
    }
    void theTimeBetweenStops()
    {
        QFETCH(QList<qint64>, stopMin);
        QFETCH(QString, expected);
        ShiftTimes t;
        t.period.name = "Day";
        t.period.beginMs = t.fromMs = 0;
        t.period.endMs = t.toMs = 480 * Minute;
        qint64 at = 0;
        for (qint64 m : stopMin) {
            t.stops.push_back({at, at + m * Minute, m * Minute, "not given"});
            at += m * Minute + Minute;
        }
        const ShiftFigures f = shiftFigures(t, std::nullopt);
        auto min = [](const std::optional<qint64>& ms) {
            return ms ? QString::number(*ms / Minute) : QString("-");
        };
        QCOMPARE(QStringLiteral("%1 %2 %3").arg(f.stops).arg(min(f.mtbfMs), min(f.mttrMs)), expected);
        const QStringList header = QString::fromUtf8(ShiftFilesOutput::header()).trimmed().split(',');
        const QStringList cells =
            QString::fromUtf8(ShiftFilesOutput::line(t, f, false, std::nullopt)).trimmed().split(',');
        QCOMPARE(cells.value(header.indexOf("STOP COUNT")), QString::number(f.stops));
        QCOMPARE(cells.value(header.indexOf("MTBF S")),
                 f.mtbfMs ? QString::number(double(*f.mtbfMs) / 1000.0, 'f', 3) : QString());
        const QJsonObject json =
            QJsonDocument::fromJson(shiftJson("F1", {t, f, false, false, std::nullopt})).object();
        QCOMPARE(json.value("stopCount").toInt(), int(f.stops));
        QCOMPARE(json.value("mttrS").isNull(), !f.mttrMs);
    }

    void theFastestSustainedCycle()
    {
        // 30 s cycles, with 40 at 25 s in the middle: 25 s sustained over 20.
        std::vector<qint64> starts{0};
        for (int i = 0; i < 100; ++i)
            starts.push_back(starts.back() + (i >= 30 && i < 70 ? 25000 : 30000));
        QCOMPARE(fastestSustainedCycle(starts), std::optional<qint64>(25000));
        QCOMPARE(fastestSustainedCycle({0, 1000, 2000}), std::nullopt);
    }

    // The cycle is learned within runs free of stops: a stop inside every
    // window of 20 fills would otherwise make the line's cycle look slower
    // (and its performance above 100 %).
    void aCycleIsLearnedBetweenStops_data()
    {
        QTest::addColumn<int>("fillsBetweenStops"); // 2.6 s apart, a fill taking 2 s
        QTest::addColumn<qint64>("stopMs");         // each pause between runs
        QTest::addColumn<qint64>("learned");        // -1: none
        QTest::newRow("no stop") << 60 << qint64(0) << qint64(2600);
        QTest::newRow("a stop after each 25 fills") << 25 << qint64(60000) << qint64(2600);
        QTest::newRow("a stop after each 15 fills: no run long enough") << 15 << qint64(60000) << qint64(-1);
        // A pause under the stop time is no stop: it stays in the run, and in
        // every window of 20 fills here.
        QTest::newRow("pauses under the stop time stay in the run") << 15 << qint64(20000) << qint64(3600);
    }
    void aCycleIsLearnedBetweenStops()
    {
        QFETCH(int, fillsBetweenStops);
        QFETCH(qint64, stopMs);
        QFETCH(qint64, learned);
        std::vector<std::pair<qint64, qint64>> fills;
        qint64 t = 0;
        for (int n = 0; n < 60; ++n) {
            if (n > 0 && n % fillsBetweenStops == 0)
                t += stopMs;
            fills.emplace_back(t, t + 2000);
            t += 2600;
        }
        const std::optional<qint64> cycle = learnedCycle(fills, 30000);
        QCOMPARE(cycle.value_or(-1), learned == -1 ? qint64(-1) : learned);
        // Over every start, with the stops in: slower than the line, as before.
        if (stopMs >= 30000 && fillsBetweenStops <= 20) {
            std::vector<qint64> starts;
            for (const auto& f : fills)
                starts.push_back(f.first);
            QVERIFY(fastestSustainedCycle(starts).value_or(0) > 2600);
        }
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
        QTest::newRow("at T1, g") << 500.0 << 0.0 << 0.0 << qint64(485) << 1;
        QTest::newRow("below T1, g") << 500.0 << 0.0 << 0.0 << qint64(484) << 0;
        QTest::newRow("at T1, ml at 1.1") << 2000.0 << 1.1 << 0.0 << qint64(2167) << 1; // 1970 ml
        QTest::newRow("below T1, ml at 1.1") << 2000.0 << 1.1 << 0.0 << qint64(2166) << 0;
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
        p.density = density > 0 ? density : 1;
        p.upperLimit = upper;
        ShiftSettings settings;
        settings.enabled = true;
        settings.plan = *ShiftPlan::parse("00:00 Day", "", nullptr);
        // Counted by the line, written by the shift files.
        ShiftCount count(settings, p);
        ShiftFilesOutput out(dir.path());
        const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
        // The line ready, then the fill seen from its start.
        QVERIFY(count.frame(running(false), t0 - 1000).size() <= 1); // at most the shift under way, not final
        count.frame(running(true), t0);
        FillRecord r = fillBetween(t0, t0 + 1000);
        r.settledNet = grams;
        r.target = qint32(grams);
        count.fill(r);
        for (const ShiftUpdate& u : count.finish(t0 + 2000))
            out.shift(u);
        out.stop(QDeadlineTimer(0));
        const auto lines = testfiles::csvRecords(testfiles::content(ShiftFilesOutput::fileName(dir.path())));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].value("JUDGED"), QString("1"));
        QCOMPARE(lines[0].value("GOOD"), QString::number(good));
        // The lot counts the same package below T1 exactly when the shift does.
        QuantityLimits limits;
        QVERIFY(quantityLimits(nominal, limits));
        LotAccumulator lot(p, limits, r.target);
        QVERIFY(lot.add(r));
        QCOMPARE(lines[0].value("BELOW T1"), QString::number(lot.belowT1()));
    }

    // A shifts.csv begun by an earlier version, with other columns: its rows
    // stay under their own header in a file of their own, and said; the new
    // rows go under the header they belong to.
    void aShiftsFileOfEarlierColumnsIsKeptApart()
    {
        QTemporaryDir dir;
        const QByteArray earlier = "SHIFT,DAY,OEE\r\nDay,2026-12-01,0.5\r\n";
        QVERIFY(testfiles::writeFile(ShiftFilesOutput::fileName(dir.path()), earlier));
        ShiftFilesOutput out(dir.path());
        QStringList told;
        out.onEvent = [&](const QString& t) { told << t; };
        ShiftTimes t;
        t.period.name = "Day";
        t.period.beginMs = t.fromMs = 0;
        t.period.endMs = t.toMs = 480 * Minute;
        out.shift({t, shiftFigures(t, std::nullopt), false, true, std::nullopt});
        out.stop(QDeadlineTimer(0));
        const QStringList kept = QDir(dir.path()).entryList({"shifts-until-*.csv"});
        QCOMPARE(kept.size(), 1);
        QCOMPARE(testfiles::content(dir.filePath(kept[0])), earlier);
        const QByteArray now = testfiles::content(ShiftFilesOutput::fileName(dir.path()));
        QVERIFY(now.startsWith(ShiftFilesOutput::header()));
        QCOMPARE(testfiles::csvRecords(now).size(), 1);
        QVERIFY2(told.join(' ').contains(kept[0]), qPrintable(told.join(' ')));
    }

    // The recorder with shifts, against the simulator: at its end a line of
    // shifts.csv whose states add up to the time it saw, with the fills the
    // machine made.
    void theRecorderWritesItsShift()
    {
        QTemporaryDir dir;
        QProcess sim, recorder;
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
        QTRY_VERIFY_WITH_TIMEOUT(testfiles::lines(dir.filePath("fills.txt")).size() >= 6, 60000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.kill();
        sim.waitForFinished();
        const auto shifts = testfiles::csvRecords(testfiles::content(dir.filePath("out/shifts.csv")));
        QCOMPARE(shifts.size(), 1);
        const auto& s = shifts.front();
        QCOMPARE(s.value("SHIFT"), QString("Day"));
        double states = 0;
        for (const char* c : {"FILLING S", "READY S", "MENU S", "STOPPED S", "NO FRAMES S", "BREAK S"})
            states += s.value(c).toDouble();
        const double seen =
            double(QDateTime::fromString(s.value("SEEN TO"), Qt::ISODateWithMs)
                       .msecsTo(QDateTime::fromString(s.value("SEEN FROM"), Qt::ISODateWithMs))) /
            -1000.0;
        QVERIFY2(std::abs(states - seen) < 0.2, qPrintable(QString("%1 against %2").arg(states).arg(seen)));
        QVERIFY(s.value("FILLING S").toDouble() > 0);
        QCOMPARE(s.value("FILLS AUTO").toInt() + s.value("FILLS MANUAL").toInt() +
                     s.value("FILLS ABORTED").toInt(),
                 int(testfiles::simulatorFills(dir.filePath("fills.txt")).size()));
        QCOMPARE(s.value("IDEAL CYCLE S"), QString("2.000"));
        QVERIFY(!s.value("AVAILABILITY").isEmpty() && !s.value("PERFORMANCE").isEmpty());
        QVERIFY(!s.value("QUALITY").isEmpty()); // judged against the product
    }

    // [Shifts] in Settings.ini: nothing until defined; read back as
    // written; a bad value names itself and leaves the shifts off.
    void settingsInTheIniFile_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("shifts");
        QTest::addColumn<QString>("problem");
        QTest::newRow("none") << "" << false << ""
                              << "";
        QTest::newRow("defined") << "Enabled=1\r\nShifts=06:00 Early, 14:00 Late\r\nBreaks=10:00-10:15\r\n"
                                    "IdealCycleS=2.5\r\nStopAfterS=90\r\nStopReasons=changeover; cleaning\r\n"
                                 << true << "06:00 Early, 14:00 Late"
                                 << "";
        QTest::newRow("a day") << "Enabled=1\r\nShifts=\r\n"
                               << true << ""
                               << "";
        QTest::newRow("turned off") << "Enabled=0\r\nShifts=06:00 Early\r\n"
                                    << false << "06:00 Early"
                                    << "";
        QTest::newRow("bad time") << "Enabled=1\r\nShifts=6 o'clock\r\n"
                                  << false << ""
                                  << "Shifts=6 o'clock";
        QTest::newRow("bad cycle") << "Enabled=1\r\nShifts=06:00\r\nIdealCycleS=-1\r\n"
                                   << false << "06:00 06:00"
                                   << "IdealCycleS=-1";
        QTest::newRow("bad stop time") << "Enabled=1\r\nShifts=06:00 A\r\nStopAfterS=0\r\n"
                                       << false << "06:00 A"
                                       << "StopAfterS=0";
    }
    void settingsInTheIniFile()
    {
        QFETCH(QString, section);
        QFETCH(bool, enabled);
        QFETCH(QString, shifts);
        QFETCH(QString, problem);
        IniFile ini;
        const QByteArray before = "[Settings]\r\nInterfacePort=x\r\n" +
                                  (section.isEmpty() ? QByteArray() : "\r\n[Shifts]\r\n" + section.toUtf8());
        ini.parse(before);
        QStringList problems;
        const ShiftSettings s = readShiftSettings(ini, &problems);
        QCOMPARE(s.enabled, enabled);
        QCOMPARE(s.shiftsText(), shifts);
        QCOMPARE(problems.join(' ').contains(problem), true);
        QCOMPARE(problems.isEmpty(), problem.isEmpty());
        if (QTest::currentDataTag() == QByteArray("defined")) {
            QCOMPARE(s.idealCycleMs, std::optional<qint64>(2500));
            QCOMPARE(s.stopAfterMs, qint64(90000));
            QCOMPARE(s.reasons, QStringList({"changeover", "cleaning"}));
            QCOMPARE(s.breaksText(), QString("10:00-10:15"));
        }
        // Written back: the same settings; a file without shifts unchanged.
        writeShiftSettings(ini, s);
        if (section.isEmpty())
            QCOMPARE(ini.serialize(), before);
        IniFile again;
        again.parse(ini.serialize());
        if (problem.isEmpty())
            QVERIFY(readShiftSettings(again) == s);
    }

    // A reason given for a stop under way holds for its parts still to come
    // (across a shift's end); the banner asks about the open stop, then the
    // last without a reason; the Pareto is by minutes; alarms and their
    // acknowledgement count in the shift of their time.
    void reasonsAlarmsAndThePareto()
    {
        const auto plan = *ShiftPlan::parse("06:00 Day, 18:00 Night", "", nullptr);
        ShiftAccount a(plan, 5 * Minute);
        const qint64 t0 = at("2026-05-04T17:00:00");
        qint64 t = t0;
        std::vector<ShiftTimes> done;
        auto frames = [&](qint64 until, bool filling) {
            for (; t < until; t += 1000)
                a.frame(running(filling), t);
            for (ShiftTimes& s : a.advance(t))
                done.push_back(std::move(s));
        };
        // Fills until 17:10, a stop until 17:30 (reason "cleaning"), fills
        // to 17:40, a stop across 18:00 until 18:20, reasons given while open.
        auto fillAt = [&](qint64 start) {
            frames(start, false);
            frames(start + 40000, true);
            a.fill(fillBetween(start, start + 40000));
        };
        for (qint64 m = 0; m < 10; ++m)
            fillAt(t0 + m * Minute);
        frames(t0 + 20 * Minute, false);
        QVERIFY(a.openStop());
        const qint64 first = *a.openStop();
        QCOMPARE(stopToAsk(a)->stop.beginMs, first);
        QVERIFY(stopToAsk(a)->open);
        a.alarmRaised(t);
        a.alarmAcknowledged(t, t + 90000);
        fillAt(t0 + 30 * Minute);
        QCOMPARE(stopToAsk(a)->stop.beginMs, first); // closed, still without a reason
        QVERIFY(!stopToAsk(a)->open);
        QVERIFY(a.setReason(first, "cleaning"));
        QVERIFY(!stopToAsk(a));
        for (qint64 m = 31; m < 40; ++m)
            fillAt(t0 + m * Minute);
        frames(t0 + 50 * Minute, false);
        const qint64 second = *a.openStop();
        QVERIFY(a.setReason(second, "changeover"));
        QVERIFY(!a.setReason(second + 1, "x"));
        frames(t0 + 70 * Minute, false);
        fillAt(t0 + 80 * Minute);
        for (ShiftTimes& s : a.finish(t0 + 90 * Minute))
            done.push_back(std::move(s));
        QCOMPARE(done.size(), size_t(2));
        const ShiftTimes& day = done[0];
        const ShiftTimes& night = done[1];
        QCOMPARE(day.stops.size(), size_t(2));
        QCOMPARE(night.stops.size(), size_t(2)); // and one open at the end of the data
        QCOMPARE(night.stops[1].reason, NotGiven);
        QCOMPARE(night.stops[0].reason, QString("changeover"));
        QCOMPARE(night.stops[0].lostMs, 20 * Minute); // 18:00 to the fill at 18:20
        const auto pareto = stopsByReason(day);
        QCOMPARE(pareto.size(), size_t(2));
        QCOMPARE(pareto[0].first, QString("cleaning")); // 17:09:40 to 17:30, longer than 17:39:40 to 18:00
        QCOMPARE(pareto[0].second, 20 * Minute + 20000);
        QCOMPARE(pareto[1], (std::pair<QString, qint64>("changeover", 20 * Minute + 20000)));
        QCOMPARE(day.alarmsRaised, qint64(1));
        QCOMPARE(day.alarmsAcknowledged, qint64(1));
        QCOMPARE(day.acknowledgeMs, qint64(90000));
        // The timeline: every span in the shift, in order, adding up.
        qint64 covered = 0, end = day.fromMs;
        for (const StateSpan& s : day.spans) {
            QCOMPARE(s.fromMs, end);
            covered += s.toMs - s.fromMs;
            end = s.toMs;
        }
        QCOMPARE(covered, day.toMs - day.fromMs);
    }

    // A fill cut off by an outage across a shift's end comes as a record
    // only when the link is back, after that shift was handed over: it
    // counts in the shift under way, and no shift is handed over twice.
    // What the figures count: a pause is a stop by its own length (from
    // one fill's end to the next one's start, not to the next record's
    // completion); an aborted fill is no unit made; a fill not seen whole
    // (under way at the first frame, or cut off by the end of the link) is
    // neither a unit nor a reject, and is named.
    void theFiguresCountWholeUnits_data()
    {
        QTest::addColumn<qint64>("pauseMs");
        QTest::addColumn<qint64>("stopAfterMs");
        QTest::addColumn<int>("aborted");        // of the six fills, the last ones
        QTest::addColumn<bool>("startsFilling"); // the first frame shows the first fill under way
        QTest::addColumn<bool>("cutAtTheEnd");   // the last fill cut off by the end of the link
        QTest::addColumn<int>("stops");
        QTest::addColumn<int>("units");
        QTest::addColumn<int>("notSeenWhole");
        QTest::newRow("a pause of 25.55 s at a stop time of 26 s")
            << qint64(25550) << qint64(26000) << 0 << false << false << 0 << 6 << 0;
        QTest::newRow("a pause of 25.55 s at a stop time of 27 s")
            << qint64(25550) << qint64(27000) << 0 << false << false << 0 << 6 << 0;
        QTest::newRow("a pause of 30 s at a stop time of 28 s")
            << qint64(30000) << qint64(28000) << 0 << false << false << 6 << 6 << 0;
        QTest::newRow("two aborted fills")
            << qint64(1000) << qint64(60000) << 2 << false << false << 0 << 4 << 0;
        QTest::newRow("under way at the first frame")
            << qint64(1000) << qint64(60000) << 0 << true << false << 0 << 5 << 1;
        QTest::newRow("cut off by the end of the link")
            << qint64(1000) << qint64(60000) << 0 << false << true << 0 << 5 << 1;
    }
    void theFiguresCountWholeUnits()
    {
        QFETCH(qint64, pauseMs);
        QFETCH(qint64, stopAfterMs);
        QFETCH(int, aborted);
        QFETCH(bool, startsFilling);
        QFETCH(bool, cutAtTheEnd);
        QFETCH(int, stops);
        QFETCH(int, units);
        QFETCH(int, notSeenWhole);
        ShiftAccount a(*ShiftPlan::parse("00:00 Day", "", nullptr), stopAfterMs);
        constexpr qint64 FillMs = 2000, SettleMs = 1000, Step = 100;
        const qint64 t0 = at("2026-05-04T10:00:00");
        qint64 t = t0;
        if (!startsFilling)
            for (; t < t0 + 1000; t += Step)
                a.frame(running(false), t);
        std::vector<FillRecord> pending; // each recorded once it settled, as the tracker does
        for (int n = 0; n < 6; ++n) {
            const qint64 start = t;
            for (; t < start + FillMs; t += Step) {
                a.frame(running(true), t);
                if (!pending.empty() && t >= pending.front().endMs + SettleMs)
                    a.fill(pending.front()), pending.erase(pending.begin());
            }
            FillRecord r = fillBetween(start, t);
            if (n >= 6 - aborted)
                r.outcome = FillOutcome::Aborted;
            if (cutAtTheEnd && n == 5)
                r.outcome = FillOutcome::LinkEnded;
            pending.push_back(r);
            for (const qint64 pauseEnd = t + pauseMs; t < pauseEnd; t += Step) {
                a.frame(running(false), t);
                if (!pending.empty() && t >= pending.front().endMs + SettleMs)
                    a.fill(pending.front()), pending.erase(pending.begin());
            }
        }
        for (const FillRecord& r : pending)
            a.fill(r);
        const std::vector<ShiftTimes> done = a.finish(t);
        QCOMPARE(done.size(), size_t(1));
        const ShiftTimes& shift = done.front();
        QCOMPARE(int(shift.stops.size()), stops);
        QCOMPARE(int(shift.autoFills + shift.manualFills), units);
        QCOMPARE(int(shift.notSeenWhole), notSeenWhole);
        // With the line's own cycle as the ideal one (a pause that is a stop
        // is no part of it), performance is at most 1.
        const ShiftFigures f = shiftFigures(shift, stops > 0 ? FillMs : FillMs + pauseMs);
        QVERIFY(f.performance);
        QVERIFY2(*f.performance <= 1.0 + 1e-9, qPrintable(QString::number(*f.performance)));
        if (aborted > 0)
            QVERIFY2(std::abs(*f.performance - double(units) / 6.0) < 0.05,
                     qPrintable(QString::number(*f.performance)));
        QCOMPARE(f.missing.join(' ').contains("not seen whole"), notSeenWhole > 0);
        QVERIFY(!f.missing.join(' ').contains("above 100 %"));
        // The report's rows give the number of stops and the pace beside the rated one.
        QString stopRow, paceRow;
        for (const auto& [name, value] : shiftFigureRows(shift, f, false, std::nullopt)) {
            if (name == "Stop time")
                stopRow = value;
            if (name == "Units a minute")
                paceRow = value;
        }
        QVERIFY2(stopRow.contains(QStringLiteral("in %1 stop(s)").arg(stops)), qPrintable(stopRow));
        QVERIFY2(paceRow.contains(" in the run time, ") && paceRow.endsWith(" at the ideal cycle"),
                 qPrintable(paceRow));
        // An ideal cycle set slower than the line runs: the figure is said with its cause.
        const ShiftFigures slow = shiftFigures(shift, 10 * (FillMs + pauseMs));
        QVERIFY(slow.performance && *slow.performance > 1.0);
        QVERIFY2(slow.missing.join(' ').contains("performance above 100 %: the ideal cycle of"),
                 qPrintable(slow.missing.join("; ")));
    }

    // A line that fills through its planned break worked then: the break's
    // time is taken out only for what the line stood, so that the units and
    // the time they took cover one interval (performance at most 100 %).
    void aLineThatFillsThroughItsBreakWorked_data()
    {
        QTest::addColumn<bool>("standsInTheBreak");
        QTest::addColumn<qint64>("breakMs"); // of the 60 s break, taken out
        QTest::addColumn<int>("units");
        QTest::newRow("filling through the break") << false << qint64(0) << 60;
        QTest::newRow("standing in the break") << true << qint64(60000) << 40;
    }
    void aLineThatFillsThroughItsBreakWorked()
    {
        QFETCH(bool, standsInTheBreak);
        QFETCH(qint64, breakMs);
        QFETCH(int, units);
        ShiftAccount a(*ShiftPlan::parse("00:00 Day", "10:00-10:01", nullptr), 2 * Minute);
        // A fill of 2 s every 3 s from 09:59 to 10:02, its record 0.5 s after its end.
        const qint64 from = at("2026-05-04T09:59:00"), breakBegin = at("2026-05-04T10:00:00"),
                     breakEnd = at("2026-05-04T10:01:00"), to = at("2026-05-04T10:02:00");
        std::optional<FillRecord> pending;
        a.frame(running(false), from - 1000); // ready before the first fill: each seen whole
        for (qint64 t = from; t < to; t += 100) {
            const qint64 inCycle = (t - from) % 3000;
            const bool standing = standsInTheBreak && t >= breakBegin && t < breakEnd;
            a.frame(running(!standing && inCycle < 2000), t);
            if (pending && t >= pending->endMs + 500)
                a.fill(*pending), pending.reset();
            if (!standing && inCycle == 2000 - 100)
                pending = fillBetween(t - 1900, t + 100);
        }
        if (pending)
            a.fill(*pending);
        const std::vector<ShiftTimes> done = a.finish(to);
        QCOMPARE(done.size(), size_t(1));
        const ShiftTimes& shift = done.front();
        QCOMPARE(int(shift.autoFills), units);
        QVERIFY2(std::abs(shift.ms[size_t(LineState::Break)] - breakMs) <= 3000,
                 qPrintable(QString::number(shift.ms[size_t(LineState::Break)])));
        const ShiftFigures f = shiftFigures(shift, 3000);
        QVERIFY(f.performance);
        QVERIFY2(*f.performance <= 1.0 + 0.02 && *f.performance >= 0.95,
                 qPrintable(QString::number(*f.performance)));
        QCOMPARE(f.missing.join(' ').contains("worked through"), !standsInTheBreak);
        // The timeline says what the figures say.
        qint64 breakInTimeline = 0;
        for (const StateSpan& sp : shift.spans)
            if (sp.state == LineState::Break)
                breakInTimeline += sp.toMs - sp.fromMs;
        QCOMPARE(breakInTimeline, shift.ms[size_t(LineState::Break)]);
    }

    // A fill under way when the link goes keeps no stop from opening for
    // ever: an outage longer than the stop time is a stop, as without one.
    void anOutageMidFillIsAStop()
    {
        ShiftAccount a(*ShiftPlan::parse("00:00 Day", "", nullptr), 30000);
        const qint64 t0 = at("2026-05-04T10:00:00");
        a.frame(running(false), t0);
        a.frame(running(true), t0 + 1000);
        a.frame(running(true), t0 + 2000);
        a.linkDown(t0 + 2000);
        a.advance(t0 + 20000);
        QVERIFY(!a.openStop());
        a.advance(t0 + 120000);
        QCOMPARE(a.openStop(), std::optional<qint64>(t0));
    }

    // A shift seen only in part carries its coverage, so that nobody adds
    // it up as a whole one.
    void aPartialShiftIsMarked_data()
    {
        QTest::addColumn<QString>("firstFrame");
        QTest::addColumn<QString>("mark"); // in NOT GIVEN; empty: none
        QTest::newRow("seen whole") << "2026-05-04T10:00:00"
                                    << "";
        QTest::newRow("seen from a minute in") << "2026-05-04T10:01:00"
                                               << "a partial shift: seen 2.0 of its 3.0 min (67 %)";
    }
    void aPartialShiftIsMarked()
    {
        QFETCH(QString, firstFrame);
        QFETCH(QString, mark);
        ShiftAccount a(*ShiftPlan::parse("10:00 A, 10:03 B", "", nullptr), 5 * Minute);
        for (qint64 t = at(qPrintable(firstFrame)); t <= at("2026-05-04T10:03:00"); t += 1000)
            a.frame(running(false), t);
        std::vector<ShiftTimes> done = a.finish(at("2026-05-04T10:03:00"));
        QVERIFY(!done.empty());
        QCOMPARE(done.front().period.name, QString("A"));
        const ShiftFigures f = shiftFigures(done.front(), std::nullopt);
        const QStringList marks = f.missing.filter("partial");
        QCOMPARE(marks.join(' '), mark);
    }

    void aLateFillStartsNoShiftAgain()
    {
        const auto plan = *ShiftPlan::parse("06:00 Day, 18:00 Night", "", nullptr);
        ShiftAccount a(plan, 5 * Minute);
        std::vector<ShiftTimes> done;
        auto take = [&](std::vector<ShiftTimes> v) {
            for (ShiftTimes& s : v)
                done.push_back(std::move(s));
        };
        const qint64 t0 = at("2026-05-04T17:59:00");
        for (qint64 t = t0; t < t0 + 50000; t += 1000) {
            a.frame(running(t >= t0 + 30000), t);
            take(a.advance(t));
        }
        a.linkDown(t0 + 50000); // filling since 17:59:30
        take(a.advance(t0 + 10 * Minute));
        QCOMPARE(done.size(), size_t(1)); // the day, handed over at 18:05
        FillRecord cut = fillBetween(t0 + 30000, t0 + 49000);
        cut.outcome = FillOutcome::LinkEnded;
        a.frame(running(false), t0 + 11 * Minute);
        a.fill(cut);
        take(a.finish(t0 + 12 * Minute));
        QCOMPARE(done.size(), size_t(2));
        QCOMPARE(done[0].period.name, QString("Day"));
        QCOMPARE(done[1].period.name, QString("Night"));
        QCOMPARE(done[0].autoFills, qint64(0));
        // Cut off by the end of the link: in the shift it ended in, as not seen whole.
        QCOMPARE(done[1].autoFills, qint64(0));
        QCOMPARE(done[1].notSeenWhole, qint64(1));
    }

    // A line with stops (stopped at the machine, and in its menu), aborted
    // and manual fills and an outage, for four short shifts at 25 frames a
    // second: each shift's time in every state, its stops and OEE with its
    // factors, against the simulator's own record of what it put on the
    // line. Each state time may be off by one frame period for each change
    // of state it saw.
    void aLineKeptToItsTruth()
    {
        QTemporaryDir dir;
        dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_DIR"));
        if (!dir.autoRemove())
            qInfo("kept %s", qPrintable(dir.path()));
        constexpr qint64 Period = 40; // ms, at 25 frames a second
        const QDateTime start = QDateTime::currentDateTime();
        QStringList plan;
        for (int k = 0; k < 4; ++k)
            plan << start.addSecs(3 + 10 * k).toString("HH:mm:ss") + QString(" S%1").arg(k + 1);
        QProcess sim, recorder;
        sim.start(QStringLiteral(AMBREL_SIM), {"--link",
                                               dir.filePath("port"),
                                               "--self-check",
                                               "0",
                                               "--rate",
                                               "25",
                                               "--speed",
                                               "4",
                                               "--cycle",
                                               "100000",
                                               "--abort-chance",
                                               "0.15",
                                               "--manual-chance",
                                               "0.15",
                                               "--pause-every",
                                               "3",
                                               "--pause-ms",
                                               "24000",
                                               "--hangup-mid-fill",
                                               "8",
                                               "--outage",
                                               "100",
                                               "--log-states",
                                               dir.filePath("states.txt")});
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(QFile::exists(dir.filePath("port")));
        QDir().mkpath(dir.filePath("out"));
        recorder.setStandardOutputFile(dir.filePath("events.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", dir.filePath("port"), "--out", dir.filePath("out"), "--shifts",
                        plan.join(", "), "--ideal-cycle", "2", "--stop-after", "4s", "--nominal", "500"});
        QVERIFY(recorder.waitForStarted());
        // Until the simulator has put frames on the line 6 s into the fourth
        // shift, and made 9 fills and stood 3 times by then (pauses: stopped
        // or in the menu for more than the stop time).
        const qint64 lastShift = start.addSecs(33).toMSecsSinceEpoch() / 1000 * 1000;
        auto lineHasRun = [&] {
            const QStringList lines = testfiles::lines(dir.filePath("states.txt"));
            int fills = 0, pauses = 0;
            qint64 latest = 0;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                const QString state = lines[i].section(' ', 1);
                latest = lines[i].section(' ', 0, 0).toLongLong();
                fills += state.startsWith("filling");
                if ((state == "stopped" || state == "menu") && i + 1 < lines.size())
                    pauses += lines[i + 1].section(' ', 0, 0).toLongLong() - latest > 4000;
            }
            return latest > lastShift + 6000 && fills >= 9 && pauses >= 3;
        };
        QTRY_VERIFY_WITH_TIMEOUT(lineHasRun(), 120000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        sim.kill();
        sim.waitForFinished();
        // How late the recorder stamped a frame at most: the machine sends one
        // every Period, so a gap between two rows' times longer than that (an
        // outage's aside) is how late the second was read. On a quiet machine
        // a few ms; on a loaded one the slack each change is allowed beside
        // its frame period.
        qint64 late = 0;
        {
            qint64 last = 0;
            for (const QString& log : QDir(dir.filePath("out")).entryList({"20*.csv"}))
                for (const QString& line : testfiles::lines(dir.filePath("out/" + log))) {
                    const QDateTime t =
                        QDateTime::fromString(line.section(',', 0, 0), "yyyy/MM/dd hh:mm:ss.zzz");
                    if (!t.isValid())
                        continue;
                    const qint64 at = t.toMSecsSinceEpoch();
                    if (last && at - last > Period && at - last < 1000)
                        late = std::max(late, at - last - Period);
                    last = at;
                }
        }
        const qint64 Slack = Period + late;
        if (late > Period)
            qInfo("frames stamped up to %lld ms late: %lld ms allowed a change", static_cast<long long>(late),
                  static_cast<long long>(Slack));

        // The truth: from each change of state to the next.
        struct Span {
            qint64 from, to;
            QString state;
            qint64 container; // of a fill
        };
        std::vector<Span> truth;
        for (const QString& l : testfiles::lines(dir.filePath("states.txt"))) {
            const qsizetype space = l.indexOf(u' ');
            const qint64 t = l.left(space).toLongLong();
            if (!truth.empty())
                truth.back().to = t;
            const QString state = l.mid(space + 1);
            const bool filling = state.startsWith("filling ");
            truth.push_back({t, std::numeric_limits<qint64>::max(), filling ? QString("filling") : state,
                             filling ? state.mid(8).toLongLong() : 0});
        }
        QVERIFY(truth.size() > 20);
        // The fills, in the order the machine made them: the runs of
        // "filling" of one container (heard again after an outage, one fill).
        // How one ended is what the line shows next: ready (an auto fill at
        // its limit; the container is a package), or stopped (aborted, or a
        // manual fill stopped). A fill cut off by an outage ends where the
        // machine, heard again, shows how it ended; one heard filling the
        // next container instead, or cut off at the end of the data, ends
        // where it was cut off, not seen to its limit.
        struct Fill {
            qint64 from, end;
            bool reachedLimit;
            // Not under way at the first frame, nor cut off by an outage or the end of the data.
            bool seenWhole = true;
        };
        auto showsLimit = [&](size_t i) { return i < truth.size() && truth[i].state == "ready"; };
        std::vector<Fill> made;
        for (size_t i = 0; i < truth.size(); ++i) {
            if (truth[i].state != "filling")
                continue;
            if (!made.empty() && i >= 2 && truth[i - 1].state == "no frames" &&
                truth[i - 2].state == "filling" && truth[i - 2].container == truth[i].container) {
                made.back().end = truth[i].to; // the same fill, heard again
                made.back().reachedLimit = showsLimit(i + 1);
                continue;
            }
            const bool cut = i + 1 < truth.size() && truth[i + 1].state == "no frames";
            const bool showsItsEnd = cut && i + 2 < truth.size() && truth[i + 2].state != "filling";
            made.push_back({truth[i].from, showsItsEnd ? truth[i + 1].to : truth[i].to,
                            showsLimit(showsItsEnd ? i + 2 : i + 1),
                            i > 0 && i + 1 < truth.size() && (!cut || showsItsEnd)});
        }

        const auto shifts = testfiles::csvRecords(testfiles::content(dir.filePath("out/shifts.csv")));
        QCOMPARE(shifts.size(), 5); // the night shift of the day before the first, and the four
        // A report of each shift beside its line.
        QCOMPARE(QDir(dir.filePath("out")).entryList({"shift-*.pdf"}).size(), 5);
        auto ms = [](const QString& iso) {
            return QDateTime::fromString(iso, Qt::ISODateWithMs).toMSecsSinceEpoch();
        };
        auto sec = [](const QString& v) { return qint64(std::llround(v.toDouble() * 1000)); };
        QVERIFY2(std::abs(ms(shifts[0].value("SEEN FROM")) - truth.front().from) <= Slack,
                 qPrintable(shifts[0].value("SEEN FROM")));
        const QHash<QString, const char*> column{{"filling", "FILLING S"},
                                                 {"ready", "READY S"},
                                                 {"menu", "MENU S"},
                                                 {"stopped", "STOPPED S"},
                                                 {"no frames", "NO FRAMES S"}};
        size_t fillNo = 0; // the fills in the order the machine made them
        const qint64 dataEnd = ms(shifts.back().value("SEEN TO"));
        int stopsSeen = 0;
        for (const auto& shift : shifts) {
            const qint64 from = ms(shift.value("SEEN FROM")), to = ms(shift.value("SEEN TO"));
            // Time in each state, and the changes that bound it.
            QHash<QString, qint64> spent;
            QHash<QString, int> changes;
            for (const Span& s : truth) {
                const qint64 a = std::max(s.from, from), b = std::min(s.to, to);
                if (a >= b)
                    continue;
                spent[s.state] += b - a;
                changes[s.state] += (s.from > from) + (s.to < to);
            }
            for (auto c = column.begin(); c != column.end(); ++c) {
                const qint64 got = sec(shift.value(c.value()));
                QVERIFY2(std::abs(got - spent.value(c.key())) <= Slack * qMax(1, changes.value(c.key())),
                         qPrintable(QString("%1 %2: %3 ms, the machine says %4 ms over %5 changes")
                                        .arg(shift.value("SHIFT"), c.key())
                                        .arg(got)
                                        .arg(spent.value(c.key()))
                                        .arg(changes.value(c.key()))));
            }
            // Fills, each in the shift where it ended; good those seen to
            // reach their limit (the product's T1 lies far below what the
            // machine fills).
            qint64 madeHere = 0, good = 0;
            std::vector<std::pair<qint64, qint64>> runs; // no fill between one's end and the next one's start
            for (size_t n = 0; n < made.size(); ++n) {
                // A fill not seen whole is neither made nor a reject.
                if (made[n].end >= from && made[n].end < to && made[n].seenWhole) {
                    ++madeHere;
                    good += made[n].reachedLimit;
                    fillNo = std::max(fillNo, n + 1);
                }
                runs.emplace_back(made[n].from, made[n].end);
            }
            QCOMPARE(shift.value("FILLS AUTO").toLongLong() + shift.value("FILLS MANUAL").toLongLong() +
                         shift.value("FILLS ABORTED").toLongLong(),
                     madeHere);
            QCOMPARE(shift.value("GOOD").toLongLong(), good);
            // Stops: no fill from one run's end to the next one's start for
            // longer than 4 s, the part in this shift.
            QStringList expected;
            qint64 lost = 0;
            // A stop still open at the end of the data runs to its end.
            runs.emplace_back(dataEnd, dataEnd);
            for (size_t i = 1; i < runs.size(); ++i) {
                const qint64 a = runs[i - 1].second, b = runs[i].first;
                if (b - a <= 4000 || std::min(b, to) <= std::max(a, from))
                    continue;
                expected << QString::number(a);
                lost += std::min(b, to) - std::max(a, from);
            }
            const QStringList stops = shift.value("STOPS").split("; ", Qt::SkipEmptyParts);
            QVERIFY2(stops.size() == expected.size(),
                     qPrintable(shift.value("SHIFT") + ": " + shift.value("STOPS") + " against " +
                                expected.join(' ')));
            for (int i = 0; i < stops.size(); ++i)
                QVERIFY2(std::abs(ms(stops[i].section(' ', 0, 0)) - expected[i].toLongLong()) <= Slack,
                         qPrintable(stops[i]));
            stopsSeen += int(stops.size());
            const qint64 stopMs = sec(shift.value("STOP S"));
            QVERIFY2(std::abs(stopMs - lost) <= 2 * Slack * qMax<qsizetype>(1, stops.size()),
                     qPrintable(QString("%1: stops %2 ms, the machine says %3 ms")
                                    .arg(shift.value("SHIFT"))
                                    .arg(stopMs)
                                    .arg(lost)));
            // OEE from the truth, within what those errors allow.
            const double planned = double(to - from), run = planned - double(lost);
            const double slack = 2.0 * double(Slack) * double(stops.size() + 1) / qMax(1.0, run);
            if (run > 0) {
                QVERIFY(std::abs(shift.value("AVAILABILITY").toDouble() - run / planned) <= slack);
                // An aborted fill is no unit made (the machine's log tells an
                // aborted fill from a manual one only by the kind the
                // program's sum checks above).
                const double units = double(madeHere - shift.value("FILLS ABORTED").toLongLong());
                if (units > 0)
                    QVERIFY2(std::abs(shift.value("PERFORMANCE").toDouble() - 2000.0 * units / run) <=
                                 slack * 2000.0 * units / run + 1e-4,
                             qPrintable(shift.value("SHIFT") + ": " + shift.value("PERFORMANCE")));
            }
            if (madeHere > 0) {
                const double quality = double(good) / double(madeHere);
                QVERIFY(std::abs(shift.value("QUALITY").toDouble() - quality) <= 1e-4);
                QVERIFY(std::abs(shift.value("OEE").toDouble() - shift.value("AVAILABILITY").toDouble() *
                                                                     shift.value("PERFORMANCE").toDouble() *
                                                                     quality) <= 1e-3);
            }
        }
        QVERIFY(stopsSeen >= 3);
        QVERIFY(fillNo > 8);

        // The same shifts read back from the saved log: the fills, stops and
        // filling time as the recorder counted them; a row tells ready,
        // stopped and the menu apart only in part, so those go together.
        QProcess report;
        report.start(QStringLiteral(AMBREL_LOGGER),
                     QStringList{"--report", "--shifts", plan.join(", "), "--ideal-cycle", "2",
                                 "--stop-after", "4s", "--nominal", "500"} +
                         QDir(dir.filePath("out"))
                             .entryList({"20*.csv"})
                             .replaceInStrings(QRegularExpression("^"), dir.filePath("out/")));
        QVERIFY(report.waitForFinished(30000));
        QCOMPARE(report.exitCode(), 0);
        const auto read = testfiles::csvRecords(report.readAllStandardOutput());
        QCOMPARE(read.size(), shifts.size());
        for (int i = 0; i < read.size(); ++i) {
            const auto &r = read[i], &s = shifts[i];
            for (const char* c :
                 {"SHIFT", "SHIFT BEGIN", "FILLS AUTO", "FILLS MANUAL", "FILLS ABORTED", "GOOD", "PACKAGES"})
                QCOMPARE(r.value(c), s.value(c));
            // The log's times are the rows' (to the millisecond); an outage
            // shorter than the silence time is not in a log, and the log ends
            // with its last row where the recorder ended a little later.
            auto near = [&](const QStringList& cols, qint64 within) {
                qint64 a = 0, b = 0;
                for (const QString& c : cols) {
                    a += sec(r.value(c));
                    b += sec(s.value(c));
                }
                return std::abs(a - b) <= within;
            };
            const qint64 outage = sec(s.value("NO FRAMES S"));
            const qint64 tail = std::abs(ms(s.value("SEEN TO")) - ms(r.value("SEEN TO")));
            QVERIFY2(near({"FILLING S"}, Period + outage + tail), qPrintable(s.value("SHIFT")));
            QVERIFY2(near({"READY S", "STOPPED S", "MENU S", "NO FRAMES S"}, Period + outage + tail),
                     qPrintable(s.value("SHIFT")));
            QVERIFY2(near({"STOP S"}, 2 * Period + tail),
                     qPrintable(r.value("STOPS") + " against " + s.value("STOPS")));
            QVERIFY(r.value("NOT GIVEN").contains("states from log rows"));
        }
    }

    // With a broker: the shift's figures retained on its topic, each shift's
    // final ones as its line in shifts.csv gives them.
    void theBrokerHearsTheShift()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.filePath("broker"));
        QVERIFY(broker.start());
        QProcess sim, recorder;
        sim.start(QStringLiteral(AMBREL_SIM), {"--link", dir.filePath("port"), "--self-check", "0", "--rate",
                                               "100", "--speed", "8", "--cycle", "100000"});
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(QFile::exists(dir.filePath("port")));
        QDir().mkpath(dir.filePath("out"));
        const QDateTime now = QDateTime::currentDateTime();
        recorder.setStandardOutputFile(dir.filePath("events.txt"));
        recorder.start(
            QStringLiteral(AMBREL_LOGGER),
            {"--record", "--port", dir.filePath("port"), "--out", dir.filePath("out"), "--shifts",
             now.addSecs(-60).toString("HH:mm:ss") + " A, " + now.addSecs(4).toString("HH:mm:ss") + " B",
             "--stop-after", "2s", "--ideal-cycle", "1", "--nominal", "850", "--mqtt",
             QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()), "--machine", "J2"});
        QVERIFY(recorder.waitForStarted());
        MqttSubscriber live(broker.port(), "plant/J2/shift", "live");
        // A's end, a stop time later: its final figures.
        auto finalHeard = [&] {
            const auto heard = live.messages();
            return std::any_of(heard.begin(), heard.end(), [](const auto& m) {
                return QJsonDocument::fromJson(m.payload)["final"].toBool();
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(finalHeard(), 30000);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        sim.kill();
        sim.waitForFinished();
        const auto lines = testfiles::csvRecords(testfiles::content(dir.filePath("out/shifts.csv")));
        QCOMPARE(lines.size(), 2);
        MqttSubscriber later(broker.port(), "plant/J2/shift", "later");
        QTRY_COMPARE(later.messages().size(), 1);
        QVERIFY(later.messages().first().retained);
        const QJsonObject b = QJsonDocument::fromJson(later.messages().first().payload).object();
        QCOMPARE(b.value("shift").toString(), QString("B"));
        QVERIFY(b.value("final").toBool());
        QCOMPARE(b.value("machine").toString(), QString("J2"));
        auto same = [](const QJsonValue& v, const QString& cell) {
            return cell.isEmpty() ? v.isNull() : std::abs(v.toDouble() - cell.toDouble()) < 1e-4;
        };
        for (const char* f : {"availability", "performance", "quality", "oee"})
            QVERIFY2(same(b.value(f), lines[1].value(QString(f).toUpper())), f);
        QCOMPARE(b.value("fillsAuto").toInteger(), lines[1].value("FILLS AUTO").toLongLong());
    }

    // --report over saved logs: two connections a day apart, shifts across
    // midnight, --from, --to and --shift; a file that is not a log.
    void theReportOverSavedLogs()
    {
        QTemporaryDir dir;
        // A container a minute (40 s filling), frames a second, from 21:00 to
        // 23:30 one day and 05:00 to 07:00 the next.
        auto connection = [&](const char* stamp, qint64 from, qint64 to) {
            LogModel model;
            for (qint64 t = from; t < to; t += 1000) {
                const bool filling = (t - from) % Minute < 40 * 1000;
                DeviceStatus st = running(filling);
                st.FillStatus = filling ? ((t - from) % Minute == 0 ? 1 : 2) : 4;
                st.ContainerNumber = 1 + (t - from) / Minute + ((t - from) % Minute >= 40 * 1000);
                st.Tare = 100;
                st.Weight = filling ? 300 : 612;
                st.WeightLimit = 600;
                model.append(makeLogRow(st, t, false));
            }
            saveLogFile(dir.path(), stamp, model);
            return dir.filePath(QString(stamp) + ".csv");
        };
        const QStringList files{connection("a", at("2026-03-10T21:00:00"), at("2026-03-10T23:30:00")),
                                connection("b", at("2026-03-11T05:00:00"), at("2026-03-11T07:00:00"))};
        auto report = [&](const QStringList& args, int* code = nullptr) {
            QProcess p;
            p.start(QStringLiteral(AMBREL_LOGGER),
                    QStringList{"--report", "--shifts", "06:00 Day, 22:00 Night", "--stop-after", "5m",
                                "--nominal", "500"} +
                        args);
            p.waitForFinished(30000);
            if (code)
                *code = p.exitCode();
            return testfiles::csvRecords(p.readAllStandardOutput());
        };
        int code = -1;
        auto all = report(files, &code);
        QCOMPARE(code, 0);
        QCOMPARE(all.size(), 3); // Day of the 10th (from 21:00), the night, the Day of the 11th
        QCOMPARE(all[0].value("SHIFT"), QString("Day"));
        QCOMPARE(all[1].value("SHIFT"), QString("Night"));
        QCOMPARE(all[1].value("SHIFT BEGIN").left(16),
                 QDateTime(QDate(2026, 3, 10), QTime(22, 0)).toUTC().toString(Qt::ISODate).left(16));
        // The night: 90 minutes of line, no frames until 05:00, the stop
        // from the last fill to the first one of the morning, an hour of line.
        QCOMPARE(all[1].value("FILLS AUTO"), QString("150"));
        QCOMPARE(all[1].value("FILLING S"), QString::number(150 * 40) + ".000");
        QCOMPARE(all[1].value("NO FRAMES S"), QString::number(5.5 * 3600 + 1, 'f', 3)); // from the last row
        QCOMPARE(all[1].value("STOPS").split("; ").size(), 1);
        QCOMPARE(all[1].value("GOOD"), QString("150"));
        QCOMPARE(all[1].value("PACKAGES"), QString("150"));
        QCOMPARE(all[1].value("GIVE-AWAY KG"), QString("1.800")); // 12 g each
        // Only the night, only from midnight on, up to 06:30.
        auto night = report(QStringList{"--shift", "Night"} + files);
        QCOMPARE(night.size(), 1);
        QCOMPARE(night[0].value("SHIFT BEGIN"), all[1].value("SHIFT BEGIN"));
        auto part = report(QStringList{"--from", "2026-03-11", "--to", "2026-03-11T06:30"} + files);
        QCOMPARE(part.size(), 2);
        QCOMPARE(QDateTime::fromString(part[0].value("SEEN FROM"), Qt::ISODateWithMs).toMSecsSinceEpoch(),
                 at("2026-03-11T05:00:00"));
        QCOMPARE(part[1].value("FILLS AUTO"), QString("30"));
        // A file that is not a log: named, nothing on the output.
        QFile other(dir.filePath("other.csv"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("a,b\r\n");
        other.close();
        QVERIFY(report({other.fileName()}, &code).isEmpty());
        QCOMPARE(code, 1);
        report({"--from", "yesterday", files[0]}, &code);
        QCOMPARE(code, 2);
    }
};

QTEST_GUILESS_MAIN(TestShift)
#include "tst_shift.moc"
