#pragma once

#include "output/OutputKind.h"
#include "publish/MqttPublisher.h"
#include "publish/PublishMessages.h"

#include <QElapsedTimer>
#include <QObject>
#include <memory>

namespace ambrel {

// Publishing to an MQTT broker as an output of the run: the JSON topics or
// Sparkplug B, as the settings say. The queue of records lives in the
// folder given.
class PublishOutput : public QObject, public Output {
    Q_OBJECT
public:
    PublishOutput(const PublishSettings& settings, const QString& queueFolder);
    ~PublishOutput() override;

    // Opens the queue and starts connecting; false with the reason (none
    // when the queue is refused: said in the events, and the logs go on).
    bool start(QString& error) override;
    MqttPublisher& publisher() { return *m_publisher; }
    const PublishSettings& settings() const { return m_publisher->settings(); }
    // "publishing to host:port as ..., fill queue FILE", for an event log.
    QString startLine() const;

    QString name() const override { return QStringLiteral("broker"); }
    void frame(const DeviceStatus& status, qint64 timeMs) override
    {
        m_publisher->publishFrame(status, timeMs);
        publishChain(false);
    }
    void idle() override { publishChain(false); }
    // Where the chain over the records stands, while one is kept: published
    // every ChainEveryMs when it moved, and at the end.
    static constexpr qint64 ChainEveryMs = 10000;
    void chainMoved(const ChainHead& head) override { m_chainHead = head; }
    void shift(const ShiftUpdate& update) override
    {
        m_publisher->publishShift(shiftJson(m_publisher->settings().machine, update));
    }
    void lotsRestored() override { m_publisher->releaseSettling(); }
    void linkLost(qint64) override { m_publisher->linkDown(); }
    void linkEnded(qint64) override { m_publisher->linkDown(); }
    void machineSilent(qint64) override { m_publisher->machineSilent(); }
    void fillStopped(const FillRecord& record) override { m_publisher->fillStopped(record); }
    void fill(const FillRecord& record) override { m_publisher->publishFill(record); }
    void lot(const LotVerdict& lot) override { m_publisher->publishLot(lot); }
    void alarms(const std::vector<Alarm>& alarms, qint64 timeMs) override
    {
        m_publisher->publishAlarms(alarms, timeMs);
    }
    void stop(QDeadlineTimer deadline) override;
    QString statusLine() const override { return m_publisher->describe(); }
    QStringList summary() const override;

private:
    void stateChanged();
    void publishChain(bool now);

    std::unique_ptr<MqttPublisher> m_publisher;
    // What the event log was last told.
    int m_held = 0;
    qint64 m_lost = 0;
    qint64 m_lotsLost = 0;
    qint64 m_taken = 0;
    qint64 m_refused = 0;
    QString m_state;
    std::optional<ChainHead> m_chainHead, m_chainPublished;
    QElapsedTimer m_chainSent;
};

// While publishing is on; made anew only when its settings are set. Its
// queue lives in the log's folder as it was then.
OutputKind<PublishSettings> brokerKind();

} // namespace ambrel
