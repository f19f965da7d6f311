#include "ShiftFilesOutput.h"

#include "base/Errors.h"
#include "base/OutputFiles.h"
#include "fill/FillReport.h"
#include "lot/LotReport.h"

#include <QDateTime>
#include <QDir>
#include <unistd.h>

namespace ambrel {

ShiftFilesOutput::ShiftFilesOutput(QString folder, const ShiftSettings& settings,
                                   std::optional<Product> product)
    : m_folder(std::move(folder)), m_settings(settings), m_account(settings.plan, settings.stopAfterMs)
{
    setProduct(product);
}

PackageJudgement judgePackage(const ExactQuantity& exact, const FillRecord& r)
{
    PackageJudgement j;
    j.package = r.reachedLimit();
    j.grams = r.settledNet;
    j.belowT1 = exact.below(r.settledNet, 1, exact.t1Micro);
    j.belowT2 = exact.below(r.settledNet, 1, exact.t2Micro);
    j.aboveUpper = exact.upperMicro != 0 && exact.above(r.settledNet, 1, exact.upperMicro);
    return j;
}

double shiftGiveAwayKg(const ShiftTimes& t, const Product& product)
{
    // Grams over the nominal's grams (millilitres by the density).
    const double nominalGrams = product.byVolume ? product.nominal * product.density : product.nominal;
    return (double(t.packageGrams) - nominalGrams * double(t.packages)) / 1000.0;
}

void ShiftFilesOutput::setProduct(const std::optional<Product>& product)
{
    m_product = product;
    m_exact.reset();
    QuantityLimits limits;
    if (product && quantityLimits(product->nominal, limits))
        m_exact.emplace(*product, limits);
}

QString ShiftFilesOutput::fileName(const QString& folder)
{
    return QDir(outputFolderPath(folder)).filePath(QStringLiteral("shifts.csv"));
}

QByteArray ShiftFilesOutput::header()
{
    return "SHIFT,DAY,SHIFT BEGIN,SHIFT END,SEEN FROM,SEEN TO,PLANNED S,RUN S,STOP S,FILLING S,READY S,MENU "
           "S,STOPPED S,NO FRAMES S,BREAK S,"
           "FILLS AUTO,FILLS MANUAL,FILLS ABORTED,JUDGED,GOOD,PACKAGES,BELOW T1,BELOW T2,ABOVE UPPER,"
           "GIVE-AWAY KG,GIVE-AWAY MONEY,IDEAL CYCLE "
           "S,AVAILABILITY,PERFORMANCE,QUALITY,OEE,"
           "STOPS,NOT GIVEN\r\n";
}

QByteArray ShiftFilesOutput::line(const ShiftTimes& t, const ShiftFigures& f, bool cycleLearned,
                                  const std::optional<Product>& product)
{
    auto factor = [](const std::optional<double>& v) { return v ? QString::number(*v, 'f', 4) : QString(); };
    // To the millisecond the frames were stamped with.
    auto seconds = [](qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3); };
    QStringList stops;
    for (const LineStop& s : t.stops)
        stops << QStringLiteral("%1 %2 s %3").arg(isoLocalTime(s.beginMs), seconds(s.lostMs), s.reason);
    QStringList cells{csvTextCell(t.period.name),
                      t.period.day.toString(Qt::ISODate),
                      isoLocalTime(t.period.beginMs),
                      isoLocalTime(t.period.endMs),
                      isoLocalTime(t.fromMs),
                      isoLocalTime(t.toMs),
                      seconds(f.plannedMs),
                      seconds(f.runMs),
                      seconds(f.stopMs)};
    for (int s = 0; s < LineStateCount; ++s)
        cells << seconds(t.ms[size_t(s)]);
    cells << QString::number(t.autoFills) << QString::number(t.manualFills) << QString::number(t.abortedFills)
          << QString::number(t.judged) << QString::number(t.good);
    if (product) {
        const double kg = shiftGiveAwayKg(t, *product);
        cells << QString::number(t.packages) << QString::number(t.belowT1) << QString::number(t.belowT2)
              << QString::number(t.aboveUpper) << QString::number(kg, 'f', 3)
              << (product->pricePerKg > 0 ? QString::number(kg * product->pricePerKg, 'f', 2) : QString());
    } else {
        cells << QString() << QString() << QString() << QString() << QString() << QString();
    }
    cells << (f.idealCycleMs
                  ? seconds(*f.idealCycleMs) + (cycleLearned ? QStringLiteral(" learned") : QString())
                  : QString())
          << factor(f.availability) << factor(f.performance) << factor(f.quality) << factor(f.oee)
          << csvTextCell(stops.join(QStringLiteral("; ")))
          << csvTextCell(f.missing.join(QStringLiteral("; ")));
    return cells.join(u',').toUtf8() + "\r\n";
}

ShiftFigures ShiftFilesOutput::figuresOf(const ShiftTimes& t, const ShiftSettings& settings, bool* learned)
{
    std::optional<qint64> cycle = settings.idealCycleMs;
    if (!cycle)
        cycle = fastestSustainedCycle(t.fillStarts);
    if (learned)
        *learned = !settings.idealCycleMs && cycle;
    return shiftFigures(t, cycle);
}

void ShiftFilesOutput::frame(const DeviceStatus& status, qint64 timeMs)
{
    m_account.frame(status, timeMs);
    write(m_account.advance(timeMs));
}

void ShiftFilesOutput::fill(const FillRecord& r)
{
    std::optional<PackageJudgement> judged;
    if (m_exact)
        judged = judgePackage(*m_exact, r);
    m_account.fill(r, judged);
}

void ShiftFilesOutput::idle() { write(m_account.advance(QDateTime::currentMSecsSinceEpoch())); }

void ShiftFilesOutput::stop(QDeadlineTimer) { write(m_account.finish(QDateTime::currentMSecsSinceEpoch())); }

void ShiftFilesOutput::write(const std::vector<ShiftTimes>& shifts)
{
    for (const ShiftTimes& t : shifts) {
        bool learned = false;
        const ShiftFigures f = figuresOf(t, m_settings, &learned);
        m_waiting += line(t, f, learned, m_product);
    }
    if (m_waiting.isEmpty())
        return;
    const QString name = fileName(m_folder);
    try {
        bool created = false;
        qint64 size = 0;
        const int fd = openOutputFile(name, true, created, &size);
        const QByteArray text = (size == 0 ? header() : QByteArray()) + m_waiting;
        const int error = writeAll(fd, text);
        if (error != 0 && ::ftruncate(fd, size) != 0)
            qWarning("a cut line is left in %s", qPrintable(name));
        ::close(fd);
        if (error != 0)
            throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, systemError(error)));
        if (m_witness)
            m_witness->wrote(name, size, text);
        m_written += m_waiting.count('\n');
        m_waiting.clear();
        m_error.clear();
    } catch (const IoError& e) {
        if (m_error.isEmpty())
            tell(e.message());
        m_error = e.message();
    }
}

QString ShiftFilesOutput::statusLine() const
{
    return m_error.isEmpty() ? QString() : QStringLiteral("Shift files : %1; the shifts wait").arg(m_error);
}

QStringList ShiftFilesOutput::summary() const
{
    return {QStringLiteral("shift files: %1 shift(s) in %2").arg(m_written).arg(fileName(m_folder))};
}

} // namespace ambrel
