#pragma once

#include "fill/FillTracker.h"
#include "frame/StatusFrame.h"
#include "publish/BrokerSession.h"
#include "publish/FillQueue.h"
#include "publish/PublishMessages.h"
#include "publish/PublishSettings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ambrel {

// A session with an MQTT broker (libmosquitto) that publishes the machine's
// frames, its fill and lot records and its alarms, in one of two formats (a
// BrokerFormat): the JSON topics under "<prefix>/<machine>/" (MqttJson.cpp), or
// Sparkplug B with the program as the edge node (MqttSparkplug.cpp). The
// session is what both share:
// - records wait in a FillQueue file in the output folder until the broker
//   has acknowledged them, across broker outages and restarts of the
//   program, and go out in their order at a steady pace; those the file
//   cannot take are held in memory, and those beyond that counted lost;
// - frames are batched and dropped, counted, when the broker cannot take them;
// - reconnecting with growing pauses, at every address the broker's name
//   stands for, and noticing another program publishing as this machine.
//
// Threads: the calls below come from one thread (the owner's). Frames and
// records are handed to the client library on a sending thread of ours; each
// connection's network runs on a thread of its own.
// The formats see the session only through BrokerSession, which it is
// privately.
class MqttPublisher : public QObject, private BrokerSession {
    Q_OBJECT
public:
    // Fill records handed to the broker and not yet acknowledged, at most.
    static constexpr int FillWindow = 10;
    // Frames waiting to be written out, at most; newer ones are dropped.
    static constexpr int FrameBacklog = BrokerSession::FrameBacklog;
    static constexpr int FrameStoreLimit = BrokerSession::FrameStoreLimit;
    // Frames are sent in batches at most this often (sooner when half the
    // backlog waits): a wake-up per batch rather than per frame keeps the
    // cost at the line's pace small.
    static constexpr int FrameBatchMs = 100;
    static constexpr int KeepAliveSeconds = 30;
    static constexpr int RetryMaxMs = 5000;
    // An attempt to connect that the broker has not answered in this long is given up.
    static constexpr qint64 AttemptMs = 4000;
    // Fill records kept in memory while the queue file cannot take them.
    static constexpr int HeldLimit = 10000;
    // Sessions in a row that end sooner than ShortSessionMs, the broker still
    // there each time, are taken for another program publishing as this machine.
    static constexpr qint64 ShortSessionMs = 10000;
    static constexpr int TakenOverSessions = 5;
    // Then it watches, under a client ID of its own, for the other program
    // to go (its "offline" status, its NDEATH), and connects again when it
    // has; after this long it tries anyway.
    static constexpr int WatchMaxMs = 300000;

    struct Snapshot {
        QString state;                // "connecting", "connected", "connecting (reason)", "refused: reason"
        bool connected = false;       // status and fills
        bool framesConnected = false; // the frames' own connection
        int fillsQueued = 0;
        qint64 fillsDelivered = 0;
        int fillsHeld = 0;    // not in the queue file (full, or not writable): in memory meanwhile
        qint64 fillsLost = 0; // not queued, and beyond what memory holds
        int lotsHeld = 0;     // of fillsHeld, the lot records
        qint64 lotsLost = 0;  // of fillsLost, the lot records
        qint64 framesSent = 0;
        qint64 framesDropped = 0;
        int framesStored = 0;       // Sparkplug B: kept while the node is not born, forwarded as history
        QString queueError;         // why the last record could not be queued, while it lasts
        qint64 messagesRefused = 0; // subscribed messages over their size limit
        QString lastRefused;        // the last one's topic and size
        bool machineSilent = false; // the link is open and no frame comes
        qint64 sessionsTaken = 0;   // sessions ended by another client with this machine's ID
    };

    MqttPublisher(PublishSettings settings, QString queueFolder, QObject* parent = nullptr);
    ~MqttPublisher() override;

    // Opens the queue and starts connecting; false with the reason otherwise.
    // The retained messages under these topic filters, as the broker keeps
    // them now: all of them, known by a message of our own that the broker
    // sends after them. Empty with the reason when the broker cannot be asked
    // within `waitMs`.
    static std::vector<std::pair<QString, QByteArray>>
    readRetained(const PublishSettings& settings, const QStringList& filters, int waitMs, QString& error);
    bool start(QString& error);
    const PublishSettings& settings() const override { return m_settings; }
    QString queueFileName() const;
    // What opening the queue file set aside as not records; empty if nothing.
    QString queueReport() const { return m_queue ? m_queue->openReport() : QString(); }
    // Who hears of the record queue's writes, and what checks the queue an
    // earlier run left before its records are sent (set before start()).
    void setRecordWitness(WriteWitness* witness, std::function<QString(const QString&)> check)
    {
        m_witness = witness;
        m_readBackCheck = std::move(check);
        if (m_queue)
            m_queue->setWitness(witness);
    }
    // start() failed because the queue's name holds something not ours.
    bool queueRefused() const { return m_queueRefused; }

    void publishFrame(const DeviceStatus& status, qint64 timeMs);
    // The record is in the queue file before this returns.
    void publishFill(const FillRecord& record);
    // A fill stopped and settles: its record so far goes to the queue file,
    // not to be sent unless the program ends before publishFill() brings the
    // whole record (then it goes out saying it did not settle).
    void fillStopped(const FillRecord& record);
    // Settling records an earlier run left in the queue are held back until
    // this: a fill the run restored whole from its lots and published
    // before it took that settling record's place; the others go out as
    // they stand.
    void releaseSettling();
    // The link to the machine went down or was closed: with Sparkplug B, the
    // device's DDEATH (its DBIRTH comes with the next frame).
    void linkDown();
    // The link is open but no frame came for a while: the same death, said
    // as "silent" (JSON: the retained machine topic); the next frame is
    // the machine's birth again.
    void machineSilent();
    // A closed lot's record, through the same durable queue as the fills.
    void publishLot(const LotVerdict& lot);
    // The active alarms, retained on the alarm topic (QoS 1), once per change.
    void publishAlarms(const std::vector<Alarm>& alarms, qint64 timeMs);
    // Where the chain over the records stands: retained on the chain topic
    // (JSON) or as the node's "Records/Chain" metric (Sparkplug B), so that a
    // chain rewritten on the line PC is also caught against the broker's copy.
    void publishChainHead(const QString& chainFile, qint64 saves, const QByteArray& linkHex);
    // The shift's figures (JSON, made by the shifts' output): retained on the
    // shift topic (JSON) or as the node's "Shift/..." metrics (Sparkplug B),
    // OEE and its factors among them.
    void publishShift(const QByteArray& json);

    // Waits up to waitMs for the fill records still to go, says "offline" and
    // leaves the broker.
    void stop(int waitMs = 2000);

    Snapshot snapshot() const;
    // "3 fills", "1 lot", "3 fills and 1 lot": records of which `lots` are lots.
    static QString recordsText(qint64 records, qint64 lots);
    // One line for a status panel: "Broker : connected, 0 fills queued".
    QString describe() const;
    const QString& machine() const { return m_settings.machine; }

signals:
    // The broker state changed (delivered on the owner's thread).
    void stateChanged();
    // A command for the line came (on the owner's thread): a stop's reason.
    void commandReceived(const QByteArray& json);

private:
    // One connection to the broker and its network thread.
    struct Connection {
        MqttPublisher* owner = nullptr;
        bool frames = false; // the frames' connection, else status and fills
        QByteArray clientId;
        mosquitto* mosq = nullptr; // replaced only under its lock (m_midLock, m_framesMosqLock)
        std::thread network;
        std::atomic<bool> connected{false};
        std::atomic<bool> reached{false};       // the broker answered since the last attempt began
        bool refused = false;                   // under m_mutex
        bool retryNow = false;                  // under m_mutex: end the pause before the next attempt
        std::atomic<bool> leftOnPurpose{false}; // the session was ended by us, not taken over
    };

    // One way to reach the broker: a host (its name, or an address) and the
    // local address to bind to (empty: none).
    struct ConnectTarget {
        QByteArray host;
        QByteArray bind;
    };
    // Every address the broker's name stands for, in the resolver's order.
    static std::vector<ConnectTarget> connectTargets(const QByteArray& host, bool tls);
    bool setUp(Connection& c, const QByteArray& clientId, const QByteArray& password, QString& error);
    void renew(Connection& c);
    // Whether the broker accepts connections a moment after a session ended.
    bool brokerListens(const QByteArray& host);
    static void onConnect(mosquitto*, void* connection, int rc);
    static void onDisconnect(mosquitto*, void* connection, int rc);
    static void onPublish(mosquitto*, void* connection, int mid);
    static void onUnsubscribe(mosquitto*, void* connection, int mid);
    void setState(const QString& state, bool connected) override;
    // A subscribed message over its limit: counted and said (network thread).
    void refuseMessage(const QString& topic, int bytes);
    void networkLoop(Connection& c);
    // A session ended: whether the sessions so far show another program
    // publishing as this machine.
    bool sessionTakenOver(QElapsedTimer& session, int& shortSessions, const QByteArray& host);
    // Says why the connection failed and waits before the next attempt;
    // false when the publisher stops meanwhile.
    bool pauseAfterFailure(Connection& c, int rc, bool takenOver, int retryMs, const ConnectTarget& target);
    // Network thread, after another program took the session: false when stopping.
    bool watchUntilTheOtherGoes(const ConnectTarget& target);
    // A fill's or a lot's record into the queue (fillIdentity: a fill's id,
    // to take its settling record's place; empty for a lot).
    void queueRecord(const QByteArray& json, const QString& fillIdentity);
    // What the sending thread takes from the others in one pass.
    struct Work {
        std::vector<PendingFrame> frames;
        std::vector<quint64> acked;
        bool stopping = false;
    };
    // Waits for work (or the next batch of frames) and takes it.
    Work takeWork(bool framesSent);
    void sendLoop();
    void sendFills();
    void queueHeldFills(bool roomFreed);
    void sendHeldFills();

    // QoS 1 on the main connection, noted so that its acknowledgement is
    // counted (the JSON status, Sparkplug B's NDEATH); the library's code.
    int publishNoted(const QByteArray& topic, const QByteArray& payload, bool retain) override;
    // Waits up to a second for what was noted after `before` to be acknowledged.
    void awaitNoted(int before) override;

    const PublishSettings m_settings;
    const QString m_queueFolder;
    std::unique_ptr<BrokerFormat> m_format;
    std::unique_ptr<FillQueue> m_queue;
    WriteWitness* m_witness = nullptr;
    std::function<QString(const QString&)> m_readBackCheck;
    bool m_queueRefused = false;
    Connection m_main, m_framesLink;
    std::thread m_sender;
    bool m_started = false;

    // Owner thread only.
    qint64 m_lastFrameMs = 0;

    // Under m_mutex: the sending thread's work and the state text.
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::vector<PendingFrame> m_frames;
    std::vector<quint64> m_acked;
    bool m_kick = false;   // fills added, or the connection came up
    bool m_rewind = false; // a fresh client: records in flight are to be sent again
    bool m_stopSending = false;
    bool m_holdingFrames = false; // the sending thread waits out a batch: frames need not wake it
    bool m_stopNetwork = false;
    QString m_state;
    QString m_queueError;
    // Records the queue file could not take, oldest first: written to it
    // once it can, and published meanwhile while the broker is there.
    struct HeldFill {
        quint64 id;
        QByteArray json;
        bool sent = false; // handed to the broker, not yet acknowledged
    };
    std::deque<HeldFill> m_held;
    quint64 m_nextHeldId = 0;
    std::optional<std::pair<quint64, QString>> m_settling; // queue seq and id of the settling fill
    std::map<QString, quint64> m_settlingFound;            // id -> queue seq, left by an earlier run
    qint64 m_fillsLost = 0;                                // records of either kind
    qint64 m_lotsLost = 0;
    QByteArray m_lastFill, m_lastLot; // the newest records, for a birth

    // Under m_midLock: what each message id in flight stands for.
    std::mutex m_midLock;
    std::mutex m_framesMosqLock;       // the frames' client, against its renewal
    QByteArray m_secret;               // the broker password, for renewed clients
    std::map<int, quint64> m_fillMids; // message id -> queue sequence number
    std::set<int> m_statusMids;
    std::map<int, quint64> m_heldMids; // message id -> held record id
    // Sending thread only.
    quint64 m_nextSeq = 0;
    int m_inFlight = 0;
    double m_tokens = 0;       // fill records that may go now, at the pace set
    QElapsedTimer m_heldTried; // since the queue file last refused a held record
    QElapsedTimer m_paceClock;

    FrameCounts m_frameCounts; // handed to the library and not yet written, sent, dropped
    std::atomic<qint64> m_fillsDelivered{0};
    std::atomic<int> m_statusAcked{0};
    std::atomic<qint64> m_messagesRefused{0};
    std::atomic<bool> m_machineSilent{false}; // owner thread writes
    std::atomic<bool> m_watching{false};      // the main connection waits for another program to go
    std::atomic<qint64> m_sessionsTaken{0};
    // User, password and TLS of the settings on a client; the library's code.
    static int configureClient(mosquitto* mosq, const PublishSettings& settings, const QByteArray& password);
    QStringList m_alarmIds; // owner thread: the alarms last published
    QByteArray m_alarmJson; // under m_mutex: their message, retained at each connect
    // What the formats may ask (BrokerSession).
    const QString& queueFolder() const override { return m_queueFolder; }
    bool mainConnected() const override { return m_main.connected; }
    bool framesLinkConnected() const override { return m_framesLink.connected; }
    std::mutex& idLock() override { return m_midLock; }
    mosquitto* mainClient() override { return m_main.mosq; }
    void noteRecordId(int mid, quint64 key, bool held) override
    {
        (held ? m_heldMids : m_fillMids)[mid] = key;
    }
    void recordDelivered(quint64 key, bool held) override;
    bool sendFrame(const QByteArray& topic, const QByteArray& payload) override;
    FrameCounts& frames() override { return m_frameCounts; }
    std::mutex& workLock() override { return m_mutex; }
    void due(const std::function<void()>& change) override;
    int notedAcknowledged() const override { return m_statusAcked; }
    std::pair<QByteArray, QByteArray> lastFillAndLot() const override;
    quint64 queueEndSeq() const override { return m_queue->endSeq(); }
    quint64 nextHeldId() const override;
    void leaveOnPurpose() override;
    void command(const QByteArray& json) override;
    QByteArray lastAlarmsJson() const override;
    QByteArray lastChainJson() const override;
    QByteArray lastShiftJson() const override;
    // A message on a topic the format subscribed to (network thread).
    static void onMessage(mosquitto*, void* connection, const mosquitto_message* message);
    // The last value of a node metric, for the next birth (under m_mutex).
    void keepForBirth(QByteArray& last, const QByteArray& json);
    QByteArray m_shiftJson; // under m_mutex: the shift's figures last published
    QByteArray m_chainJson; // under m_mutex: the chain's head last published
    void pushMark(bool silent);
    QString m_lastRefused; // under m_mutex
};

} // namespace ambrel
