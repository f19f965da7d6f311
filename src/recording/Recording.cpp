#include "Recording.h"

#include "base/OutputFiles.h"
#include "lot/LotReport.h"
#include "publish/MqttPublisher.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>

namespace ambrel {

Recording::Recording(LogModel& rows, QObject* parent) : QObject(parent), m_rows(rows) {}

Recording::~Recording() = default;

void Recording::takeFrame(const DeviceStatus& status, qint64 timeMs)
{
    m_linkDownSinceMs = 0;
    if (m_log.enabled) {
        AddLogEntry(status, timeMs);
        autosaveIfDue();
    }
    emit frameTaken(status, timeMs);
    if (m_publisher)
        m_publisher->publishFrame(status, timeMs);
    passOn(m_fills.feed(status, timeMs));
    if (const auto stopped = m_fills.takeStopped(); stopped && m_publisher)
        m_publisher->fillStopped(*stopped);
}

void Recording::AddLogEntry(const DeviceStatus& status, qint64 timeMs)
{
    m_rows.append(makeLogRow(status, timeMs, HoldPending));
    HoldPending = false;
    emit rowAdded();
}

void Recording::autosaveIfDue()
{
    if (!m_log.enabled || m_rows.rowCount() < m_log.every)
        return;
    // After a failure, try again on a schedule rather than with every frame.
    if (m_saveFailed.isValid() && !m_saveFailed.hasExpired(SaveRetryMs))
        return;
    SaveLogFile();
}

void Recording::idle()
{
    // Rows waiting after a failed save land once there is room again.
    if (m_saveFailed.isValid())
        autosaveIfDue();
}

void Recording::linkLost()
{
    m_linkDownSinceMs = QDateTime::currentMSecsSinceEpoch();
    if (m_publisher)
        m_publisher->linkDown();
    // The fill under way goes on in the tracker, as in the log: the frames
    // after the reconnect decide, with the gap recorded on the fill.
    if (m_log.enabled)
        SaveLogFile();
}

void Recording::linkEnded(qint64 timeMs)
{
    m_linkDownSinceMs = timeMs;
    if (m_publisher)
        m_publisher->linkDown();
    if (m_log.enabled)
        SaveLogFile();
    // A fill under way waits for the next connection: the same container
    // still filling makes it one fill.
    passOn(m_fills.linkEnded());
}

void Recording::endFills()
{
    passOn(m_fills.finish());
    if (m_lots)
        closeLots(m_lots->finish());
}

void Recording::setProduct(const std::optional<Product>& product)
{
    if (m_lots)
        closeLots(m_lots->newLot(QStringLiteral("product change")));
    m_lots.reset();
    if (product)
        m_lots.emplace(*product);
    if (m_lots && !m_alarmClock) {
        m_alarmClock = new QTimer(this);
        connect(m_alarmClock, &QTimer::timeout, this,
                [this] { updateAlarms(QDateTime::currentMSecsSinceEpoch()); });
    }
    if (m_alarmClock) {
        if (m_lots)
            m_alarmClock->start(1000);
        else
            m_alarmClock->stop();
    }
    updateAlarms(QDateTime::currentMSecsSinceEpoch());
}

void Recording::newLot()
{
    if (!m_lots)
        return;
    closeLots(m_lots->newLot());
    updateAlarms(QDateTime::currentMSecsSinceEpoch());
}

QString Recording::lotsFileName(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("lots.csv"));
}

void Recording::writeLotFiles(const LotVerdict& lot)
{
    // Beside the logs; a file that cannot be written leaves the lot on the
    // screen, the broker and in the events.
    if (!m_log.enabled || m_log.folder.isEmpty())
        return;
    QFile csv(lotsFileName(m_log.folder));
    const bool fresh = !csv.exists();
    if (csv.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (fresh)
            csv.write(lotCsvHeader());
        csv.write(lotCsvLine(lot));
    } else {
        qWarning("lot not written to %s: %s", qPrintable(csv.fileName()), qPrintable(csv.errorString()));
    }
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return; // no fonts to draw a report with
    const QString name = QDir(m_log.folder)
                             .filePath(QStringLiteral("lot-%1.pdf")
                                           .arg(QDateTime::fromMSecsSinceEpoch(lot.firstMs)
                                                    .toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss-zzz"))));
    try {
        writeLotPdf(name, m_publisher ? m_publisher->machine() : QString(), lot);
    } catch (const AppError& e) {
        qWarning("%s", qPrintable(e.message()));
    }
}

void Recording::closeLots(const std::vector<LotVerdict>& lots)
{
    for (const LotVerdict& lot : lots) {
        writeLotFiles(lot);
        emit lotClosed(lot);
        if (m_publisher)
            m_publisher->publishLot(lot);
    }
}

void Recording::updateAlarms(qint64 timeMs)
{
    std::vector<Alarm> now = m_lots ? m_lots->packageAlarms() : std::vector<Alarm>{};
    if (m_lots) {
        const Product& p = m_lots->product();
        for (Alarm& a : timeAlarms(timeMs, m_linkDownSinceMs, qint64(p.linkDownAlarmS) * 1000, m_lastFillMs,
                                   qint64(p.noFillAlarmMin) * 60000))
            now.push_back(std::move(a));
    }
    if (now == m_alarms)
        return;
    m_alarms = std::move(now);
    emit alarmsChanged(m_alarms);
    if (m_publisher)
        m_publisher->publishAlarms(m_alarms, timeMs);
}

void Recording::passOn(const std::vector<FillRecord>& fills)
{
    for (const FillRecord& fill : fills) {
        emit fillCompleted(fill);
        if (m_publisher)
            m_publisher->publishFill(fill);
        if (m_lots) {
            m_lastFillMs = fill.endMs;
            closeLots(m_lots->add(fill));
            updateAlarms(fill.endMs);
        }
    }
}

bool Recording::SaveLogFile()
{
    // The one place a failed save is handled: it is reported, and the rows
    // wait in the list for the next save.
    SaveResult result;
    try {
        m_writer.save(m_log.folder, m_stamp, m_rows);
        m_saveFailed.invalidate();
    } catch (const IoError& e) {
        m_saveFailed.start();
        result.error = e.message();
        result.rowsWaiting = m_rows.rowCount();
    }
    result.fileName = m_writer.fileName();
    if (m_writer.nameWasTaken())
        result.takenName = outputFileName(m_log.folder, m_stamp, QStringLiteral(".csv"));
    emit saved(result);
    return result.error.isEmpty();
}

bool Recording::startPublishing(const PublishSettings& settings, const QString& queueFolder, QString& error)
{
    stopPublishing();
    auto publisher = std::make_unique<MqttPublisher>(settings, queueFolder);
    if (!publisher->start(error))
        return false;
    m_publisher = std::move(publisher);
    connect(m_publisher.get(), &MqttPublisher::stateChanged, this, &Recording::brokerChanged);
    return true;
}

void Recording::stopPublishing(int waitMs)
{
    if (m_publisher)
        m_publisher->stop(waitMs);
    m_publisher.reset();
}

QString Recording::brokerLine() const { return m_publisher ? m_publisher->describe() : QString(); }

} // namespace ambrel
