#pragma once

#include "fill/FillTracker.h"
#include "frame/StatusFrame.h"
#include "publish/FillQueue.h"
#include "publish/PublishMessages.h"
#include "publish/PublishSettings.h"
#include "publish/Sparkplug.h"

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
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ambrel {

// Publishes the machine's status, its frames and its fill records to an MQTT
// broker (libmosquitto), under "<prefix>/<machine>/":
// - "status": retained; "online" once connected, "offline" on a clean stop
//   and, as the broker's last will, when the program vanishes;
// - "frame": each decoded frame as JSON, QoS 0, at most framesPerSecond a
//   second (0: all); frames the broker cannot take now are dropped and counted;
// - "fill": each fill record as JSON, QoS 1. Records wait in a FillQueue file
//   in the output folder until the broker has acknowledged them, across
//   broker outages and restarts of the program, and go out in their order.
//
// Threads: the calls below come from one thread (the owner's). Frames are
// turned into JSON and handed to the client library on a sending thread of
// ours; each connection's network runs on a thread of its own.
//
// Frames go over a second connection: QoS 0 messages take message ids from
// the same 16-bit counter, and at thousands of frames a second one would soon
// carry the id of a fill record still waiting for its acknowledgement.
//
// With a Sparkplug B group set, the same goes out as Sparkplug B instead
// (topics "spBv1.0/<group>/<type>/<machine>[/<device>]") over one connection,
// as Sparkplug B wants one session per edge node: the program is the edge
// node, the filling machine its device.
// - NDEATH is the will (QoS 1, not retained) with a bdSeq that rises at each
//   connect, kept in a file beside the queue across restarts; NBIRTH carries
//   the same bdSeq, the node's record and alarm metrics, and is sent again
//   on an NCMD "Node Control/Rebirth".
// - DBIRTH with the first frame of a link (every field, its type and alias),
//   DDATA with only the fields that changed, DDEATH when the link goes down.
// - NDATA: each fill or lot record from the queue as metrics, historical when
//   it was queued before the node's birth; the active alarms on change.
// - seq 0 at each NBIRTH, one more per message but NDEATH, wrapping at 255.
// QoS 0 messages there are told from fill records by their own map of
// message ids, so that a reused id never passes for an acknowledgement.
class MqttPublisher : public QObject {
    Q_OBJECT
public:
    // Fill records handed to the broker and not yet acknowledged, at most.
    static constexpr int FillWindow = 10;
    // Frames waiting to be written out, at most; newer ones are dropped.
    static constexpr int FrameBacklog = 2000;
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
    // The pause after another program took over the session.
    static constexpr int TakenOverMs = 30000;
    // Sessions in a row that end sooner than ShortSessionMs, the broker still
    // there each time, are taken for another program publishing as this machine.
    static constexpr qint64 ShortSessionMs = 10000;
    static constexpr int TakenOverSessions = 5;

    struct Snapshot {
        QString state;                // "connecting", "connected", "connecting (reason)", "refused: reason"
        bool connected = false;       // status and fills
        bool framesConnected = false; // the frames' own connection
        int fillsQueued = 0;
        qint64 fillsDelivered = 0;
        int fillsHeld = 0;    // not in the queue file (full, or not writable): in memory meanwhile
        qint64 fillsLost = 0; // not queued, and beyond what memory holds
        qint64 framesSent = 0;
        qint64 framesDropped = 0;
        QString queueError; // why the last record could not be queued, while it lasts
    };

    MqttPublisher(PublishSettings settings, QString queueFolder, QObject* parent = nullptr);
    ~MqttPublisher() override;

    // Opens the queue and starts connecting; false with the reason otherwise.
    bool start(QString& error);
    const PublishSettings& settings() const { return m_settings; }
    QString queueFileName() const;

    void publishFrame(const DeviceStatus& status, qint64 timeMs);
    // The record is in the queue file before this returns.
    void publishFill(const FillRecord& record);
    // A fill stopped and settles: its record so far goes to the queue file,
    // not to be sent unless the program ends before publishFill() brings the
    // whole record (then it goes out saying it did not settle).
    void fillStopped(const FillRecord& record);
    // The link to the machine went down or was closed: with Sparkplug B, the
    // device's DDEATH (its DBIRTH comes with the next frame).
    void linkDown();
    // A closed lot's record, through the same durable queue as the fills.
    void publishLot(const LotVerdict& lot);
    // The active alarms, retained on the alarm topic (QoS 1), once per change.
    void publishAlarms(const std::vector<Alarm>& alarms, qint64 timeMs);

    // Waits up to waitMs for the fill records still to go, says "offline" and
    // leaves the broker.
    void stop(int waitMs = 2000);

    Snapshot snapshot() const;
    // One line for a status panel: "Broker : connected, 0 fills queued".
    QString describe() const;
    const QString& machine() const { return m_settings.machine; }

signals:
    // The broker state changed (delivered on the owner's thread).
    void stateChanged();

private:
    struct PendingFrame {
        DeviceStatus status;
        qint64 timeMs;
        bool linkDown = false; // not a frame: the link went down here
    };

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
    static void onMessage(mosquitto*, void* connection, const mosquitto_message* message);
    void setState(const QString& state, bool connected);
    void networkLoop(Connection& c);
    // A session ended: whether the sessions so far show another program
    // publishing as this machine.
    bool sessionTakenOver(QElapsedTimer& session, int& shortSessions, const QByteArray& host);
    // Says why the connection failed and waits before the next attempt;
    // false when the publisher stops meanwhile.
    bool pauseAfterFailure(Connection& c, int rc, bool takenOver, int retryMs);
    // A fill's or a lot's record into the queue (fillIdentity: a fill's id,
    // to take its settling record's place; empty for a lot).
    void queueRecord(const QByteArray& json, const QString& fillIdentity);
    // What the sending thread takes from the others in one pass.
    struct Work {
        std::vector<PendingFrame> frames;
        std::vector<quint64> acked;
        bool stopping = false;
        bool birthDue = false;
        bool hostLeft = false;
        QByteArray alarms;
    };
    // Waits for work (or the next batch of frames) and takes it.
    Work takeWork(bool framesSent);
    void sendJsonFrames(const std::vector<PendingFrame>& frames);
    void sendLoop();
    void sendFills();
    void queueHeldFills(bool roomFreed);
    void sendHeldFills();

    // Sparkplug B (MqttSparkplug.cpp).
    enum class Sent { Plain, Frame, Record, Held };
    // The next bdSeq, set as the will of the connection about to be tried.
    void setSparkplugWill(Connection& c);
    // One message of the edge node with the next seq, while the node is born;
    // a record or held one (key) is tracked for its acknowledgement.
    int sparkplugPublish(const QByteArray& topic, const std::vector<sparkplug::Metric>& metrics, int qos,
                         Sent what, quint64 key = 0);
    // NBIRTH, and DBIRTH while the link is up; false while not connected.
    bool sparkplugBirths();
    void sparkplugFrames(const std::vector<PendingFrame>& frames);
    void sparkplugAlarms(const QByteArray& alarmsJson);
    // DDEATH and NDEATH before leaving the broker.
    void sparkplugGoodbye();
    // The primary host went offline: the node dies, and its next session
    // waits for the host again.
    void sparkplugLeave();
    // QoS 1 on the main connection, its message id noted: a fill record's
    // (with its queue sequence number), else the retained status.
    int publishTracked(const QByteArray& payload, std::optional<quint64> fillSeq);

    const PublishSettings m_settings;
    const QString m_queueFolder;
    const QByteArray m_frameTopic, m_fillTopic, m_statusTopic, m_lotTopic, m_alarmTopic;
    const bool m_spark;
    struct SparkplugTopics {
        QByteArray nbirth, ndata, ndeath, ncmd, dbirth, ddata, ddeath;
        QByteArray state; // the primary host's STATE, when one is waited for
    };
    const SparkplugTopics m_sp;
    const QByteArray& recordTopic(const QByteArray& json) const
    {
        return isLotJson(json) ? m_lotTopic : m_fillTopic;
    }
    std::unique_ptr<FillQueue> m_queue;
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
    bool m_birthDue = false;                               // Sparkplug B: connected, or a rebirth asked for
    bool m_hostOnline = false; // Sparkplug B: the primary host's STATE said online in this session
    bool m_hostLeft = false;   // and then offline: the node dies and connects again
    qint64 m_hostStateMs = 0;  // the newest STATE's timestamp
    QByteArray m_alarmsDue;    // Sparkplug B: the active alarms, changed since sent
    qint64 m_fillsLost = 0;

    // Under m_midLock: what each message id in flight stands for.
    std::mutex m_midLock;
    std::mutex m_framesMosqLock;       // the frames' client, against its renewal
    QByteArray m_secret;               // the broker password, for renewed clients
    std::map<int, quint64> m_fillMids; // message id -> queue sequence number
    std::set<int> m_statusMids;
    std::map<int, quint64> m_heldMids; // message id -> held record id
    // Sparkplug B, under m_midLock too.
    std::unordered_multimap<int, bool> m_plainMids; // QoS 0 message id -> a frame's
    quint64 m_bdSeq = 0;                            // the will's, of the connection tried or up
    int m_spSeq = 0;                                // the next message's seq
    bool m_nodeLive = false;                        // NBIRTH sent on this connection: data may follow

    // Sending thread only.
    qint64 m_frameSeq = 0;
    quint64 m_nextSeq = 0;
    int m_inFlight = 0;
    double m_tokens = 0;       // fill records that may go now, at the pace set
    QElapsedTimer m_heldTried; // since the queue file last refused a held record
    QElapsedTimer m_paceClock;
    // Sparkplug B, sending thread only.
    bool m_deviceBorn = false;
    std::optional<DeviceStatus> m_lastStatus; // the link's last frame, while it is up
    DeviceStatus m_lastSent;                  // the device's values as its births and DDATA told them
    QByteArray m_alarmsNow;                   // for the next NBIRTH
    quint64 m_historicalBelow = 0;            // queued records before the birth are historical
    quint64 m_heldHistoricalBelow = 0;        // and held ones

    std::atomic<int> m_framesWaiting{0}; // handed to the library, not yet written
    std::atomic<qint64> m_framesSent{0};
    std::atomic<qint64> m_framesDropped{0};
    std::atomic<qint64> m_fillsDelivered{0};
    std::atomic<int> m_statusAcked{0};
};

} // namespace ambrel
