#include "CsvLogOutput.h"

namespace ambrel {

QString logSettingsText(const LogSettings& l)
{
    return l.enabled ? QStringLiteral("%1, a save every %2 rows").arg(l.folder).arg(l.every)
                     : QStringLiteral("off");
}

CsvLogOutput::CsvLogOutput(LogModel& rows, QObject* parent) : QObject(parent), m_rows(rows) {}

void CsvLogOutput::frame(const DeviceStatus&, qint64) { saveIfDue(); }

void CsvLogOutput::saveIfDue()
{
    if (!m_log.enabled || m_rows.rowCount() < m_log.every)
        return;
    if (m_saveFailed.isValid() && !m_saveFailed.hasExpired(SaveRetryMs))
        return;
    flush();
}

void CsvLogOutput::idle()
{
    // Rows waiting after a failed save land once there is room again.
    if (m_saveFailed.isValid())
        saveIfDue();
}

void CsvLogOutput::linkLost(qint64)
{
    if (m_log.enabled)
        flush();
}

void CsvLogOutput::linkEnded(qint64)
{
    if (m_log.enabled)
        flush();
}

bool CsvLogOutput::flush()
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

} // namespace ambrel
