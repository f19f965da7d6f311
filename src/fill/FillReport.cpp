#include "FillReport.h"

#include <QDateTime>

namespace ambrel {

namespace {

QString time(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")); }
QString fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

} // namespace

QStringList fillColumnCaptions()
{
    return {QStringLiteral("CONTAINER"),  QStringLiteral("START"),       QStringLiteral("END"),
            QStringLiteral("DURATION"),   QStringLiteral("KIND"),        QStringLiteral("OUTCOME"),
            QStringLiteral("TARGET"),     QStringLiteral("NET AT STOP"), QStringLiteral("SETTLED NET"),
            QStringLiteral("DEVIATION"),  QStringLiteral("DEVIATION %")};
}

QString fillCell(const FillRecord& r, int column)
{
    switch (column) {
    case 0: return QString::number(r.container);
    case 1: return time(r.startMs);
    case 2: return time(r.endMs);
    case 3: return QString::number(r.duration);
    case 4: return fillKindText(r.kind);
    case 5: return fillOutcomeText(r.outcome);
    case 6: return QString::number(r.target);
    case 7: return QString::number(r.netAtStop);
    case 8: return QString::number(r.settledNet);
    case 9: return QString::number(r.deviation());
    case 10: return r.target ? fixed(r.deviationPercent(), 2) : QString();
    default: return {};
    }
}

QStringList fillCells(const FillRecord& r)
{
    QStringList cells;
    for (int c = 0; c < 11; ++c)
        cells << fillCell(r, c);
    return cells;
}

std::vector<std::pair<QString, QString>> fillStatisticsTable(const FillStats& s, qint64 tolerance)
{
    std::vector<std::pair<QString, QString>> t;
    t.emplace_back(QStringLiteral("fills"), QString::number(s.count()));
    for (int o = 0; o < FillStats::OutcomeCount; ++o)
        t.emplace_back(fillOutcomeText(FillOutcome(o)), QString::number(s.byOutcome[size_t(o)]));
    auto spread = [&](const QString& name, const RunningStats& r) {
        t.emplace_back(name + QStringLiteral(" mean"), fixed(r.mean(), 2));
        t.emplace_back(name + QStringLiteral(" standard deviation"), fixed(r.stddev(), 2));
        t.emplace_back(name + QStringLiteral(" min"), fixed(r.min(), 0));
        t.emplace_back(name + QStringLiteral(" max"), fixed(r.max(), 0));
    };
    spread(QStringLiteral("settled net g"), s.settled);
    spread(QStringLiteral("deviation g"), s.deviation);
    t.emplace_back(QStringLiteral("tolerance g"), QString::number(tolerance));
    t.emplace_back(QStringLiteral("underfills"), QString::number(s.underfills));
    t.emplace_back(QStringLiteral("overfills"), QString::number(s.overfills));
    t.emplace_back(QStringLiteral("duration mean"), fixed(s.duration.mean(), 1));
    t.emplace_back(QStringLiteral("fills per hour"), fixed(s.fillsPerHour(), 1));
    return t;
}

QByteArray fillReportCsv(const std::vector<FillRecord>& records, qint64 tolerance)
{
    QByteArray out = fillColumnCaptions().join(u',').toLatin1() + "\r\n";
    FillStats stats;
    for (const FillRecord& r : records) {
        out += fillCells(r).join(u',').toLatin1() + "\r\n";
        stats.add(r, tolerance);
    }
    out += "\r\nSTATISTIC,VALUE\r\n";
    for (const auto& [name, value] : fillStatisticsTable(stats, tolerance))
        out += (name + u',' + value).toLatin1() + "\r\n";
    return out;
}

} // namespace ambrel
