#include "ShiftFilesOutput.h"

#include "base/Errors.h"
#include "base/OutputFiles.h"
#include "fill/FillReport.h"
#include "lot/LotReport.h"

#include "ShiftPdf.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <unistd.h>

namespace ambrel {

ShiftFilesOutput::ShiftFilesOutput(QString folder, const ShiftSettings& settings,
                                   std::optional<Product> product, QString machine)
    : m_folder(std::move(folder)), m_machine(std::move(machine)), m_settings(settings),
      m_account(settings.plan, settings.stopAfterMs)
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

QByteArray ShiftFilesOutput::json(const QString& machine, const ShiftTimes& t, const ShiftFigures& f,
                                  bool learned, const std::optional<Product>& product, bool final)
{
    auto factor = [](const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(); };
    auto seconds = [](qint64 ms) { return double(ms) / 1000.0; };
    QJsonObject states;
    for (int s = 0; s < LineStateCount; ++s)
        states.insert(lineStateName(LineState(s)), seconds(t.ms[size_t(s)]));
    QJsonArray stops;
    for (const LineStop& s : t.stops)
        stops.append(QJsonObject{{QStringLiteral("begin"), isoLocalTime(s.beginMs)},
                                 {QStringLiteral("lostS"), seconds(s.lostMs)},
                                 {QStringLiteral("reason"), s.reason}});
    QJsonObject o{
        {QStringLiteral("machine"), machine},
        {QStringLiteral("shift"), t.period.name},
        {QStringLiteral("day"), t.period.day.toString(Qt::ISODate)},
        {QStringLiteral("begin"), isoLocalTime(t.period.beginMs)},
        {QStringLiteral("end"), isoLocalTime(t.period.endMs)},
        {QStringLiteral("seenFrom"), isoLocalTime(t.fromMs)},
        {QStringLiteral("seenTo"), isoLocalTime(t.toMs)},
        {QStringLiteral("final"), final},
        {QStringLiteral("plannedS"), seconds(f.plannedMs)},
        {QStringLiteral("runS"), seconds(f.runMs)},
        {QStringLiteral("stopS"), seconds(f.stopMs)},
        {QStringLiteral("states"), states},
        {QStringLiteral("fillsAuto"), t.autoFills},
        {QStringLiteral("fillsManual"), t.manualFills},
        {QStringLiteral("fillsAborted"), t.abortedFills},
        {QStringLiteral("judged"), t.judged},
        {QStringLiteral("good"), t.good},
        {QStringLiteral("idealCycleS"), f.idealCycleMs ? QJsonValue(seconds(*f.idealCycleMs)) : QJsonValue()},
        {QStringLiteral("idealCycleLearned"), learned},
        {QStringLiteral("availability"), factor(f.availability)},
        {QStringLiteral("performance"), factor(f.performance)},
        {QStringLiteral("quality"), factor(f.quality)},
        {QStringLiteral("oee"), factor(f.oee)},
        {QStringLiteral("notGiven"), QJsonArray::fromStringList(f.missing)},
        {QStringLiteral("stops"), stops}};
    if (product) {
        o.insert(QStringLiteral("packages"), t.packages);
        o.insert(QStringLiteral("belowT1"), t.belowT1);
        o.insert(QStringLiteral("belowT2"), t.belowT2);
        o.insert(QStringLiteral("aboveUpper"), t.aboveUpper);
        o.insert(QStringLiteral("giveAwayKg"), shiftGiveAwayKg(t, *product));
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void ShiftFilesOutput::tellFigures(qint64 nowMs)
{
    if (!onFigures || (m_toldAt != 0 && nowMs - m_toldAt < ShiftEveryMs))
        return;
    const std::optional<ShiftTimes> t = m_account.current();
    if (!t)
        return;
    m_toldAt = nowMs;
    bool learned = false;
    onFigures(json(m_machine, *t, figuresOf(*t, m_settings, &learned), learned, m_product, false));
}

void ShiftFilesOutput::frame(const DeviceStatus& status, qint64 timeMs)
{
    m_account.frame(status, timeMs);
    write(m_account.advance(timeMs));
    tellFigures(timeMs);
}

void ShiftFilesOutput::fill(const FillRecord& r)
{
    std::optional<PackageJudgement> judged;
    if (m_exact)
        judged = judgePackage(*m_exact, r);
    m_account.fill(r, judged);
}

void ShiftFilesOutput::lot(const LotVerdict& v)
{
    m_account.lot({lotId(m_machine, v), v.firstMs, v.lastMs, v.packages, v.pass, lotVerdictText(v)});
}

void ShiftFilesOutput::alarms(const std::vector<Alarm>& alarms, qint64 timeMs)
{
    // An alarm is raised when its ID comes to stand; one that clears
    // before it is acknowledged is no longer waited for.
    std::vector<std::pair<QString, qint64>> standing;
    for (const Alarm& a : alarms) {
        auto held =
            std::find_if(m_alarms.begin(), m_alarms.end(), [&](const auto& h) { return h.first == a.id; });
        if (held != m_alarms.end()) {
            standing.push_back(*held);
        } else {
            standing.emplace_back(a.id, timeMs);
            m_account.alarmRaised(timeMs);
        }
    }
    m_alarms = std::move(standing);
}

void ShiftFilesOutput::acknowledged(const QStringList& ids, qint64 timeMs)
{
    for (auto it = m_alarms.begin(); it != m_alarms.end();) {
        if (ids.contains(it->first)) {
            m_account.alarmAcknowledged(it->second, timeMs);
            it = m_alarms.erase(it);
        } else {
            ++it;
        }
    }
}

bool ShiftFilesOutput::drawsReports() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()); }

QString ShiftFilesOutput::reportFileName(const QString& folder, const ShiftTimes& shift)
{
    return QDir(outputFolderPath(folder)).filePath(shiftReportName(shift));
}

void ShiftFilesOutput::writeReport(const ShiftTimes& t, const ShiftFigures& f, bool learned)
{
    // Drawn in memory, written under a name of its own and renamed: the
    // report is whole or not there.
    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    writeShiftPdf(pdf, m_machine, t, f, learned, m_product, m_witness ? m_witness->position() : QString());
    const QString name = reportFileName(m_folder, t);
    replaceFileWhole(name, pdf.data());
    if (m_witness)
        m_witness->replaced(name, pdf.data());
}

void ShiftFilesOutput::idle()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    write(m_account.advance(now));
    tellFigures(now);
}

void ShiftFilesOutput::stop(QDeadlineTimer)
{
    write(m_account.finish(QDateTime::currentMSecsSinceEpoch()), true);
}

void ShiftFilesOutput::write(const std::vector<ShiftTimes>& shifts, bool last)
{
    for (const ShiftTimes& t : shifts) {
        bool learned = false;
        const ShiftFigures f = figuresOf(t, m_settings, &learned);
        m_waiting += line(t, f, learned, m_product);
        if (onFigures)
            onFigures(json(m_machine, t, f, learned, m_product, true));
        if (drawsReports())
            m_reportsWaiting.push_back(t);
    }
    if (m_waiting.isEmpty() && m_reportsWaiting.empty())
        return;
    // What failed is tried again about once a second, not with every frame
    // (a report is drawn afresh each time); new shifts and the end at once.
    if (shifts.empty() && !last && m_failed.isValid() && !m_failed.hasExpired(RetryMs))
        return;
    try {
        if (!m_waiting.isEmpty()) {
            const QString name = fileName(m_folder);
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
                m_witness->wrote(name, size, text, WriteWitness::Kind::Record);
            m_written += m_waiting.count('\n');
            m_waiting.clear();
        }
        // Each report after its line: the line is the record, the report its picture.
        while (!m_reportsWaiting.empty()) {
            const ShiftTimes& t = m_reportsWaiting.front();
            bool learned = false;
            writeReport(t, figuresOf(t, m_settings, &learned), learned);
            m_reportsWaiting.erase(m_reportsWaiting.begin());
        }
        m_error.clear();
        m_failed.invalidate();
    } catch (const IoError& e) {
        m_failed.start();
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
