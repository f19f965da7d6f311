/*
 * Formats fill records and their statistics as text, in CSV for export and in sentences for the
 * window. A record passes through fillCell one column at a time; fillCells collects the cells and
 * fillCsvLine joins them under the captions of fillCsvHeader. Statistics take two separate paths,
 * fillStatisticsTable for the CSV and fillStatisticsSummary for the window, so a figure added to
 * one has to be added to the other as well. fillReportCsv chains the CSV parts in one pass.
 * Nothing is kept between calls except the per-thread clock in isoLocalTime.
 */
#include "FillReport.h"

#include "log/LogRows.h"

#include <QDateTime>
#include <cstdio>

namespace ambrel {

namespace {

// QString::number ignores the user's locale: the decimal sign is a point everywhere, and no
// decimal comma can split a CSV field.
QString fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

} // namespace

QString isoLocalTime(qint64 utcMs)
{
    // Formatted by hand, the zone's offset looked up once per quarter hour:
    // a report of a million fills formats two million times.
    thread_local LocalClock clock;
    const qint64 offsetMs = clock.offsetMs(utcMs);
    // Local time held as if it were UTC, so that the arithmetic below needs no zone.
    const qint64 wall = utcMs + offsetMs;
    // Division in C++ rounds toward zero, but days must round down before 1970. With wall = -1,
    // (-1 - 86399999) / 86400000 gives day -1, and inDay becomes 86399999: 23:59:59.999 on
    // 1969-12-31. inDay thus stays within 0 to 86399999.
    const qint64 days = wall >= 0 ? wall / 86400000 : (wall - 86399999) / 86400000;
    const qint64 inDay = wall - days * 86400000;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const qint64 z = days + 719468;
    // z counts from 1 March of year 0, so that a leap day ends its year and shifts no month after
    // it. The calendar repeats every 146097 days (400 years). For 1970-01-01, z = 719468 gives era
    // 4, doe 135080, yoe 369, doy 306, mp 10: day 1, month 1, year 369 + 1600 + 1 = 1970.
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    // Takes the leap days out so that 365 divides evenly. The last term matters only on an era's
    // final day: doe 146096 would otherwise give 146000 / 365 = 400, a year past the era's end.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March = 0, so January and February are 10 and 11. (153 * mp + 2) / 5 is the
    // number of days before month mp: 0, 31, 61, 92 and so on.
    const qint64 mp = (5 * doy + 2) / 153;
    const qint64 day = doy - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, hence the added one.
    const qint64 year = yoe + era * 400 + (month <= 2);
    char buf[48];
    // The sign is written apart from the digits, so both parts come from the absolute value: -210
    // minutes gives "-03:30", with no second minus.
    const qint64 offMin = offsetMs / 60000, absMin = offMin < 0 ? -offMin : offMin;
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lld",
                          static_cast<long long>(year), static_cast<long long>(month),
                          static_cast<long long>(day), static_cast<long long>(inDay / 3600000),
                          static_cast<long long>(inDay / 60000 % 60),
                          static_cast<long long>(inDay / 1000 % 60), static_cast<long long>(inDay % 1000));
    if (offMin == 0)
        n += std::snprintf(buf + n, sizeof buf - size_t(n), "Z");
    else
        n += std::snprintf(buf + n, sizeof buf - size_t(n), "%c%02lld:%02lld", offMin < 0 ? '-' : '+',
                           static_cast<long long>(absMin / 60), static_cast<long long>(absMin % 60));
    return QString::fromLatin1(buf, n);
}

QStringList fillColumnCaptions()
{
    // Must stay in the order of FillColumn, with FillColumnCount entries: fillCell picks cells by
    // that enum, and the compiler doesn't check that the two agree.
    return {QStringLiteral("CONTAINER"),     QStringLiteral("START"),       QStringLiteral("END"),
            QStringLiteral("FILLING S"),     QStringLiteral("DURATION"),    QStringLiteral("KIND"),
            QStringLiteral("OUTCOME"),       QStringLiteral("TARGET G"),    QStringLiteral("NET AT STOP G"),
            QStringLiteral("SETTLED NET G"), QStringLiteral("DEVIATION G"), QStringLiteral("DEVIATION %"),
            QStringLiteral("SCORED"),        QStringLiteral("NOTES")};
}

QString fillNotes(const FillRecord& r)
{
    // Notes can add up, and are joined by semicolons because a comma would start a new CSV field.
    QStringList notes;
    if (r.flags & FillNetBelowZero)
        notes << QStringLiteral("not a fill: net below zero at the stop");
    if (r.flags & FillLiftedEarly)
        notes << QStringLiteral("not a fill: container lifted before the stop");
    if (r.flags & FillJoined)
        notes << QStringLiteral("joined across a link gap");
    if (r.flags & FillGap)
        notes << QStringLiteral("no frames for %1 s").arg(fixed(double(r.longestGapMs) / 1000.0, 1));
    if (r.flags & FillDamagedInput)
        notes << QStringLiteral("rests on a damaged log line");
    return notes.join(QStringLiteral("; "));
}

QString fillCell(const FillRecord& r, int column, const FillScoring& scoring)
{
    switch (column) {
    case ColContainer: return QString::number(r.container);
    case ColStart: return isoLocalTime(r.startMs);
    case ColEnd: return isoLocalTime(r.endMs);
    case ColFilling: return fixed(double(r.fillingMs) / 1000.0, 1);
    case ColDuration: return QString::number(r.duration);
    case ColKind: return fillKindText(r.kind);
    case ColOutcome: return fillOutcomeText(r.outcome);
    case ColTarget: return QString::number(r.target);
    case ColNetAtStop: return QString::number(r.netAtStop);
    case ColSettledNet: return QString::number(r.settledNet);
    case ColDeviation: return QString::number(r.deviation());
    // A record with target 0 has no percentage to show, so its cell stays empty.
    case ColDeviationPercent: return r.target ? fixed(r.deviationPercent(), 2) : QString();
    case ColScored:
        // The same test by which FillBook picks the fills of its histogram, so this column and the
        // bars agree under one scoring.
        return FillStats::counts(r, scoring.scoreAll) ? QStringLiteral("yes") : QStringLiteral("no");
    case ColNotes: return fillNotes(r);
    default: return {};
    }
}

QStringList fillCells(const FillRecord& r, const FillScoring& scoring)
{
    QStringList cells;
    for (int c = 0; c < FillColumnCount; ++c)
        cells << fillCell(r, c, scoring);
    return cells;
}

// Zero counts are written too, which keeps the leading rows the same from report to report.
// fillCsvStatistics adds no quotes, so names and values must be free of commas.
std::vector<std::pair<QString, QString>> fillStatisticsTable(const FillStats& s, const FillScoring& scoring)
{
    std::vector<std::pair<QString, QString>> t;
    auto put = [&t](const QString& name, const QString& value) { t.emplace_back(name, value); };
    put(QStringLiteral("fills"), QString::number(s.count()));
    // The index is cast to FillOutcome: byOutcome has to be laid out in the enum's order, from 0
    // without holes.
    for (int o = 0; o < FillStats::OutcomeCount; ++o)
        put(fillOutcomeText(FillOutcome(o)), QString::number(s.byOutcome[size_t(o)]));
    put(QStringLiteral("manual"), QString::number(s.manual));
    put(QStringLiteral("not a fill (weights no fill ends with)"), QString::number(s.notAFill));
    put(QStringLiteral("joined across a link gap"), QString::number(s.joined));
    put(QStringLiteral("with a gap in the frames"), QString::number(s.withGap));
    put(QStringLiteral("scored"), scoring.scoreAll ? QStringLiteral("every fill but those not a fill")
                                                   : QStringLiteral("auto fills that reached the limit"));
    put(QStringLiteral("scored fills"), QString::number(s.scored));
    put(QStringLiteral("tolerance g"), QString::number(scoring.tolerance));
    for (const TargetFigures& f : s.targets) {
        // The target in front keeps row names distinct when several targets repeat the same
        // figures.
        const QString of = QStringLiteral("target %1 g: ").arg(f.target);
        auto spread = [&](const QString& name, const RunningStats& r, int decimals) {
            put(of + name + QStringLiteral(" mean"), fixed(r.mean(), decimals));
            put(of + name + QStringLiteral(" standard deviation"), fixed(r.stddev(), decimals));
            put(of + name + QStringLiteral(" min"), fixed(r.min(), 0));
            put(of + name + QStringLiteral(" max"), fixed(r.max(), 0));
        };
        put(of + QStringLiteral("fills"), QString::number(f.count()));
        spread(QStringLiteral("settled net g"), f.settled, 2);
        spread(QStringLiteral("deviation g"), f.deviation, 2);
        put(of + QStringLiteral("underfills"), QString::number(f.underfills));
        put(of + QStringLiteral("overfills"), QString::number(f.overfills));
        put(of + QStringLiteral("filling time mean s"), fixed(f.fillingS.mean(), 2));
        put(of + QStringLiteral("device duration mean (device units)"), fixed(f.duration.mean(), 1));
    }
    put(QStringLiteral("time filling h"), fixed(double(s.fillingMs) / 3600000.0, 3));
    // Without a measured cycle a dash is written, since a mean over nothing would read as a real
    // figure.
    put(QStringLiteral("cycle mean s"), s.cycleS.count() ? fixed(s.cycleS.mean(), 2) : QStringLiteral("-"));
    put(QStringLiteral("fills per hour (from the mean cycle)"),
        s.fillsPerHour() > 0 ? fixed(s.fillsPerHour(), 1) : QStringLiteral("-"));
    return t;
}

QString counted(qint64 n, const QString& one, const QString& many)
{
    // Only exactly 1 takes the singular: 0 gives "0 fills".
    return QString::number(n) + u' ' + (n == 1 ? one : many);
}

QStringList fillStatisticsSummary(const FillStats& s, const FillScoring& scoring)
{
    QStringList lines;
    if (s.count() == 0)
        return {QStringLiteral("No fills yet.")};
    QStringList outcomes;
    for (int o = 0; o < FillStats::OutcomeCount; ++o)
        if (const qint64 n = s.byOutcome[size_t(o)]; n > 0)
            outcomes << QStringLiteral("%1 %2").arg(n).arg(fillOutcomeText(FillOutcome(o)));
    // The two strings fill %1 and %2 in one call; the next arg() takes the lowest place left, %3.
    // The calls must keep this order.
    lines << QStringLiteral("%1: %2; %3 of them manual.")
                 .arg(counted(s.count(), QStringLiteral("fill"), QStringLiteral("fills")),
                      outcomes.join(QStringLiteral(", ")))
                 .arg(s.manual);
    QStringList odd;
    if (s.notAFill > 0)
        odd << QStringLiteral("%1 not a fill (weights no fill ends with)").arg(s.notAFill);
    if (s.joined > 0)
        odd << QStringLiteral("%1 joined across a link gap").arg(s.joined);
    if (s.withGap > 0)
        odd << QStringLiteral("%1 with a gap in the frames").arg(s.withGap);
    if (!odd.isEmpty())
        lines << QStringLiteral("Of note: %1.").arg(odd.join(QStringLiteral(", ")));
    lines << QStringLiteral("Scored: %1 (%2), tolerance \u00b1%3 g.")
                 .arg(counted(s.scored, QStringLiteral("fill"), QStringLiteral("fills")),
                      scoring.scoreAll ? QStringLiteral("every fill but those not a fill")
                                       : QStringLiteral("auto fills that reached the limit"))
                 .arg(scoring.tolerance);
    for (const TargetFigures& f : s.targets) {
        if (f.count() == 0)
            continue;
        // The sign goes on the mean alone; the range is printed as it is.
        auto spread = [](const RunningStats& r, const QString& sign) {
            return QStringLiteral("mean %1 g, sd %2 g, from %3 to %4 g")
                .arg(sign + fixed(r.mean(), 2), fixed(r.stddev(), 2), fixed(r.min(), 0), fixed(r.max(), 0));
        };
        const double dev = f.deviation.mean();
        lines << QString()
              << QStringLiteral("Target %1 g, %2:")
                     .arg(f.target)
                     .arg(counted(f.count(), QStringLiteral("fill"), QStringLiteral("fills")));
        lines << QStringLiteral("  settled net: %1").arg(spread(f.settled, QString()));
        // Negative means bring their own minus, so only a positive one gets a sign added: 1.25
        // reads "+1.25".
        lines << QStringLiteral("  deviation: %1")
                     .arg(spread(f.deviation, dev > 0 ? QStringLiteral("+") : QString()));
        lines << QStringLiteral("  %1 under, %2 over the tolerance; filling %3 s on average")
                     .arg(f.underfills)
                     .arg(f.overfills)
                     .arg(fixed(f.fillingS.mean(), 2));
    }
    lines << QString()
          << QStringLiteral("Time filling: %1 h. Cycle: %2. Rate: %3.")
                 .arg(fixed(double(s.fillingMs) / 3600000.0, 3),
                      s.cycleS.count() ? QStringLiteral("%1 s on average").arg(fixed(s.cycleS.mean(), 2))
                                       : QStringLiteral("not known before two fills in a row"),
                      s.fillsPerHour() > 0
                          ? QStringLiteral("%1 fills an hour").arg(fixed(s.fillsPerHour(), 1))
                          : QStringLiteral("not known"));
    return lines;
}

QByteArray fillCsvHeader() { return fillColumnCaptions().join(u',').toLatin1() + "\r\n"; }

QByteArray fillCsvLine(const FillRecord& r, const FillScoring& scoring)
{
    return fillCells(r, scoring).join(u',').toLatin1() + "\r\n";
}

QByteArray fillCsvStatistics(const FillStats& stats, const FillScoring& scoring)
{
    // The last line before this already ended in CR LF, so the leading one makes the blank line.
    QByteArray out = "\r\nSTATISTIC,VALUE\r\n";
    for (const auto& [name, value] : fillStatisticsTable(stats, scoring))
        out += (name + u',' + value).toLatin1() + "\r\n";
    return out;
}

QByteArray fillReportCsv(const std::vector<FillRecord>& records, const FillScoring& scoring)
{
    // Each record is written and counted under the same scoring, so the lines and the closing
    // figures match. Without records the result is the captions and the statistics of an empty
    // FillStats.
    QByteArray out = fillCsvHeader();
    FillStats stats;
    for (const FillRecord& r : records) {
        out += fillCsvLine(r, scoring);
        stats.add(r, scoring.tolerance, scoring.scoreAll);
    }
    return out + fillCsvStatistics(stats, scoring);
}

} // namespace ambrel
