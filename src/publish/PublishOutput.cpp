/*
 * Passes the run's output calls on to an MQTT publisher and turns the publisher's state back into
 * event lines. Each stateChanged signal takes one snapshot and compares it with the counts and
 * state last told, so an event is made by a change and not by the signal itself. The chain head is
 * only stored when it moves; frame and idle calls send it at a limited pace, and stop sends the
 * last one before the publisher ends. brokerKind describes to the run when such an output is
 * wanted and how it is made.
 */
#include "PublishOutput.h"

namespace ambrel {

PublishOutput::PublishOutput(const PublishSettings& settings, const QString& queueFolder)
    : m_publisher(std::make_unique<MqttPublisher>(settings, queueFolder))
{
    connect(m_publisher.get(), &MqttPublisher::stateChanged, this, &PublishOutput::stateChanged);
    // onStopReason is looked at when a command arrives, so a handler set after construction is
    // used too. It answers with the problem as text, and an empty text means the reason was taken.
    connect(m_publisher.get(), &MqttPublisher::commandReceived, this, [this](const QByteArray& json) {
        const QString problem =
            onStopReason ? onStopReason(json) : QStringLiteral("this program takes no commands");
        tell(problem.isEmpty()
                 ? QStringLiteral("a stop's reason came through the broker and was taken")
                 : QStringLiteral("a stop's reason from the broker was refused: %1").arg(problem));
    });
}

PublishOutput::~PublishOutput() { m_publisher->stop(0); }

bool PublishOutput::start(QString& error)
{
    if (!m_publisher->start(error)) {
        // A refused queue is told as an event here and `error` is emptied, so false with an empty
        // error means just this case. Any other failure leaves its reason in `error` for the
        // caller.
        if (m_publisher->queueRefused()) {
            tell(error);
            error.clear();
        }
        return false;
    }
    if (const QString report = m_publisher->queueReport(); !report.isEmpty())
        tell(report);
    return true;
}

QString PublishOutput::startLine() const
{
    const PublishSettings& s = m_publisher->settings();
    return QStringLiteral("publishing to %1:%2 as %3, fill queue %4")
        .arg(s.host)
        .arg(s.port)
        .arg(s.sparkplug ? QStringLiteral("Sparkplug B edge node spBv1.0/%1/.../%2 (device %3)")
                               .arg(s.sparkplugGroup, s.machine, s.sparkplugDevice)
                         : s.topic(QStringLiteral("...")))
        .arg(m_publisher->queueFileName());
}

void PublishOutput::stop(QDeadlineTimer deadline)
{
    // The head must go before the publisher stops; `true` skips the pace limit. A deadline that
    // never expires gives -1 on the next line, one that has passed gives 0.
    publishChain(true);
    m_publisher->stop(int(deadline.remainingTime()));
}

void PublishOutput::publishChain(bool now)
{
    // m_chainSent is invalid until the first send, so the first head goes at once. Later a head
    // that moved 4 s after the last send waits for a call after the 10 s are over.
    if (!m_chainHead || (!now && m_chainSent.isValid() && !m_chainSent.hasExpired(ChainEveryMs)))
        return;
    if (m_chainHead == m_chainPublished)
        return;
    m_chainPublished = m_chainHead;
    m_chainSent.start();
    m_publisher->publishChainHead(m_chainHead->file, m_chainHead->saves, m_chainHead->link);
}

void PublishOutput::stateChanged()
{
    const MqttPublisher::Snapshot snap = m_publisher->snapshot();
    // Every record that did not reach the queue file is said, once per change.
    if (snap.fillsHeld != m_held || snap.fillsLost != m_lost) {
        // Lost records are told ahead of held ones, and as the difference: 7 lost after 5 told
        // gives a text about 2. When the held count falls but not to 0, nothing is said, yet the
        // counts are still taken over below.
        if (snap.fillsLost > m_lost)
            tell(QStringLiteral("records lost: %1 (memory holds %2 already; queue: %3)")
                     .arg(MqttPublisher::recordsText(snap.fillsLost - m_lost, snap.lotsLost - m_lotsLost))
                     .arg(MqttPublisher::HeldLimit)
                     .arg(snap.queueError));
        else if (snap.fillsHeld > m_held)
            tell(QStringLiteral("record not queued, held in memory (%1 held): %2")
                     .arg(MqttPublisher::recordsText(snap.fillsHeld, snap.lotsHeld), snap.queueError));
        else if (snap.fillsHeld == 0)
            tell(QStringLiteral("records held in memory are queued or delivered"));
        m_held = snap.fillsHeld;
        m_lost = snap.fillsLost;
        m_lotsLost = snap.lotsLost;
    }
    if (snap.messagesRefused != m_refused) {
        tell(QStringLiteral("broker message refused unread, over its size limit: %1 (%2 so far)")
                 .arg(snap.lastRefused)
                 .arg(snap.messagesRefused));
        m_refused = snap.messagesRefused;
    }
    if (snap.sessionsTaken != m_taken) {
        // Only the first takeover is told; later ones just move the count.
        if (m_taken == 0)
            tell(QStringLiteral("another program connected as %1 and took this session")
                     .arg(m_publisher->machine()));
        m_taken = snap.sessionsTaken;
    }
    if (snap.state != m_state) {
        m_state = snap.state;
        tell(QStringLiteral("broker %1").arg(snap.state));
    }
    changed();
}

QStringList PublishOutput::summary() const
{
    const auto s = m_publisher->snapshot();
    return {
        QStringLiteral("broker: %1 frames sent, %2 dropped, %3 fill records delivered, %4 queued, %5 lost")
            .arg(s.framesSent)
            .arg(s.framesDropped)
            .arg(s.fillsDelivered)
            .arg(s.fillsQueued)
            .arg(s.lotsLost ? MqttPublisher::recordsText(s.fillsLost, s.lotsLost)
                            : QString::number(s.fillsLost))};
}

OutputKind<PublishSettings> brokerKind()
{
    OutputKind<PublishSettings> kind;
    kind.id = QStringLiteral("broker");
    kind.wanted = [](const RunPlace&, const PublishSettings& s) { return s.enabled; };
    kind.madeWhenAsked = true;
    kind.retireWaitMs = RunEndWaitMs;
    kind.make = [](const RunPlace& p, const PublishSettings& s, const RecordServices& services) {
        auto output = std::make_unique<PublishOutput>(s, p.folder);
        // The record queue is in the chain, and read back only when it holds what was written to it.
        output->publisher().setRecordWitness(services.witness, services.readBack);
        return std::unique_ptr<Output>(std::move(output));
    };
    return kind;
}

} // namespace ambrel
