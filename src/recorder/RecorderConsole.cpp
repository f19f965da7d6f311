#include "RecorderConsole.h"

#include "lot/LotReport.h"

#include "link/ThreadSerial.h"
#include "publish/MqttPublisher.h"
#include "recording/Recording.h"

#include <QDateTime>
#include <QFileInfo>
#include <cstdio>

namespace ambrel {

namespace {

// The window's status words, quieter.
QString stateWords(LinkStatus status)
{
    switch (status) {
    case LinkStatus::Connected: return QStringLiteral("connected");
    case LinkStatus::ConnectionError: return QStringLiteral("connection error");
    case LinkStatus::ConnectionLost: return QStringLiteral("connection lost");
    case LinkStatus::Disconnected: break;
    }
    return QStringLiteral("disconnected");
}

} // namespace

RecorderConsole::RecorderConsole(Recording& recording, bool terminal)
    : m_recording(recording), m_terminal(terminal)
{
    connect(&recording, &Recording::rowAdded, this, [this] {
        ++m_frames;
        ++m_rowsHeld;
    });
    connect(&recording, &Recording::saved, this, &RecorderConsole::saved);
    connect(&recording, &Recording::brokerChanged, this, &RecorderConsole::brokerChanged);
    connect(&recording, &Recording::lotClosed, this, [this](const LotVerdict& lot) {
        event(QStringLiteral("lot closed (%1): %2, %3 packages, mean %4 %5, give-away %6 %5 a package")
                  .arg(lot.closedBy, lotVerdictText(lot))
                  .arg(lot.packages)
                  .arg(QString::number(lot.mean, 'f', 2), lot.unit, QString::number(lot.giveAway, 'f', 2)));
    });
    connect(&recording, &Recording::alarmsChanged, this, [this](const std::vector<Alarm>& alarms) {
        if (alarms.empty())
            event(QStringLiteral("alarms cleared"));
        for (const Alarm& a : alarms)
            event(QStringLiteral("alarm %1: %2. %3").arg(a.id, a.text, a.action));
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
    std::fflush(stdout);
}

void RecorderConsole::live()
{
    const qint64 waiting = m_link && m_link->SerialPort ? m_link->SerialPort->bytesWaiting() : 0;
    // The same words as the window's broker panel.
    const QString broker =
        m_recording.publisher() ? QStringLiteral(" | ") + m_recording.brokerLine() : QString();
    std::fprintf(stdout, "\r\033[Kframes %lld | rows written %lld | file %s | link %s | bytes waiting %lld%s",
                 static_cast<long long>(m_frames), static_cast<long long>(m_rowsWritten),
                 m_file.isEmpty() ? "-" : qPrintable(QFileInfo(m_file).fileName()), qPrintable(m_state),
                 static_cast<long long>(waiting), qPrintable(broker));
    std::fflush(stdout);
}

void RecorderConsole::showLinkStatus(LinkStatus status)
{
    const QString state = stateWords(status);
    if (state == m_state)
        return;
    m_state = state;
    event(QStringLiteral("link %1").arg(m_state));
}

void RecorderConsole::saved(const SaveResult& result)
{
    if (!result.error.isEmpty()) {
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

void RecorderConsole::brokerChanged()
{
    const MqttPublisher* publisher = m_recording.publisher();
    if (!publisher)
        return;
    const MqttPublisher::Snapshot snap = publisher->snapshot();
    // Every record that did not reach the queue file is said, once per change.
    if (snap.fillsHeld != m_held || snap.fillsLost != m_lost) {
        if (snap.fillsLost > m_lost)
            event(QStringLiteral("fill records lost: %1 (memory holds %2 already; queue: %3)")
                      .arg(snap.fillsLost - m_lost)
                      .arg(MqttPublisher::HeldLimit)
                      .arg(snap.queueError));
        else if (snap.fillsHeld > m_held)
            event(QStringLiteral("fill record not queued, held in memory (%1 held): %2")
                      .arg(snap.fillsHeld)
                      .arg(snap.queueError));
        else if (snap.fillsHeld == 0)
            event(QStringLiteral("fill records held in memory are queued or delivered"));
        m_held = snap.fillsHeld;
        m_lost = snap.fillsLost;
    }
    if (snap.state == m_brokerState)
        return;
    m_brokerState = snap.state;
    event(QStringLiteral("broker %1").arg(snap.state));
}

void RecorderConsole::brokerSummary()
{
    const MqttPublisher* publisher = m_recording.publisher();
    if (!publisher)
        return;
    const auto s = publisher->snapshot();
    event(QStringLiteral("broker: %1 frames sent, %2 dropped, %3 fill records delivered, %4 queued, %5 lost")
              .arg(s.framesSent)
              .arg(s.framesDropped)
              .arg(s.fillsDelivered)
              .arg(s.fillsQueued)
              .arg(s.fillsLost));
}

} // namespace ambrel
