/*
 * Turns what the recording, the run's outputs and the link report into timestamped lines on
 * standard output. The constructor connects the sources, and their news passes through event(),
 * which on a terminal clears the live line, prints, and has live() draw it again below. Rows count
 * as held when added and move to the written count at a successful save. The last link state, save
 * error, file name and alarm ids are remembered, so that a repeat is not printed again.
 */
#include "RecorderConsole.h"

#include "link/ThreadSerial.h"
#include "lot/LotReport.h"
#include "recording/Recording.h"
#include "run/Run.h"

#include <QDateTime>
#include <QFileInfo>
#include <cstdio>

namespace ambrel {

RecorderConsole::RecorderConsole(Recording& recording, Run& run, bool terminal)
    : m_run(run), m_terminal(terminal)
{
    // Counts logged rows: takeFrame adds a row only with logging on, so frames taken with it off
    // are in neither count.
    connect(&recording, &Recording::rowAdded, this, [this] {
        ++m_frames;
        ++m_rowsHeld;
    });
    connect(&run.csvLog(), &CsvLogOutput::saved, this, &RecorderConsole::saved);
    run.onEvent = [this](const Output&, const QString& text) { event(text); };
    connect(&recording, &Recording::lotClosed, this, [this](const LotVerdict& lot) {
        event(QStringLiteral("lot closed (%1): %2, %3 packages, mean %4 %5, give-away %6 %5 a package")
                  .arg(lot.closedBy, lotVerdictText(lot))
                  .arg(lot.packages)
                  .arg(QString::number(lot.mean, 'f', 2), lot.unit, QString::number(lot.giveAway, 'f', 2)));
    });
    connect(&recording, &Recording::silenceChanged, this, [this](bool silent) {
        event(silent ? QStringLiteral("machine silent: the port is open, no frames")
                     : QStringLiteral("machine sends frames again"));
    });
    // Both figures stand twice in the text, with up to ten significant digits: centre 500.25 and
    // sigma 1.5 end in "--limits 500.25,1.5".
    connect(&recording, &Recording::limitsLearned, this, [this](const ControlLimits& l) {
        event(QStringLiteral(
                  "control limits learned from %1 packages: centre %2, sigma %3 (give them to the next "
                  "run with --limits %2,%3)")
                  .arg(l.from)
                  .arg(QString::number(l.centre, 'g', 10), QString::number(l.sigma, 'g', 10)));
    });
    // An alarm is an event when it is raised and when it clears, not each
    // time a figure in its text moves.
    connect(&recording, &Recording::alarmsChanged, this, [this](const std::vector<Alarm>& alarms) {
        QStringList now;
        for (const Alarm& a : alarms) {
            now << a.id;
            if (!m_alarmIds.contains(a.id))
                event(QStringLiteral("alarm %1: %2. %3").arg(a.id, a.text, a.action));
        }
        for (const QString& id : std::as_const(m_alarmIds))
            if (!now.contains(id))
                event(QStringLiteral("alarm %1 cleared").arg(id));
        // Replaced only after both loops have compared against it: going from A, B to B, C tells C
        // as raised, A as cleared and nothing of B.
        m_alarmIds = now;
    });
}

void RecorderConsole::event(const QString& text)
{
    if (m_terminal)
        std::fprintf(stdout, "\r\033[K");
    std::fprintf(stdout, "%s %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)),
                 qPrintable(text));
    if (m_terminal)
        live();
    // Into a file or pipe the output is normally buffered in blocks, so without this an event
    // could show up much later.
    std::fflush(stdout);
}

void RecorderConsole::live()
{
    // Events can be printed before watch() has given a link, and on a terminal each redraws this
    // line, so no link or no port counts as zero bytes.
    const qint64 waiting = m_link && m_link->SerialPort ? m_link->SerialPort->bytesWaiting() : 0;
    // The same words as the window's broker panel.
    QString broker;
    for (const QString& line : m_run.statusLines())
        broker += QStringLiteral(" | ") + line;
    std::fprintf(stdout, "\r\033[Kframes %lld | rows written %lld | file %s | link %s | bytes waiting %lld%s",
                 static_cast<long long>(m_frames), static_cast<long long>(m_rowsWritten),
                 m_file.isEmpty() ? "-" : qPrintable(QFileInfo(m_file).fileName()), qPrintable(m_state),
                 static_cast<long long>(waiting), qPrintable(broker));
    std::fflush(stdout);
}

void RecorderConsole::showLinkStatus(LinkStatus status)
{
    // The window's status words, quieter: "connection lost".
    const QString state = linkStatusText(status).section(QStringLiteral(" : "), 1).toLower();
    if (state == m_state)
        return;
    m_state = state;
    event(QStringLiteral("link %1").arg(m_state));
}

void RecorderConsole::saved(const SaveResult& result)
{
    if (!result.error.isEmpty()) {
        // The same error is told once until a save succeeds. The held count stays: 100 rows that
        // failed and 20 more add 120 at the next success.
        if (result.error != m_lastError)
            event(
                QStringLiteral("save failed, %1 rows waiting: %2").arg(result.rowsWaiting).arg(result.error));
        m_lastError = result.error;
        return;
    }
    m_lastError.clear();
    m_rowsWritten += m_rowsHeld;
    m_rowsHeld = 0;
    if (result.fileName == m_file)
        return;
    m_file = result.fileName;
    event(result.takenName.isEmpty()
              ? QStringLiteral("file started: %1").arg(m_file)
              : QStringLiteral("file started: %1 (%2 is another program's)").arg(m_file, result.takenName));
}

} // namespace ambrel
