#pragma once

#include "frame/StatusFrame.h"
#include "publish/PublishSettings.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct mosquitto;

namespace ambrel {

// A frame, or a mark in their stream, as the sending thread hands them on.
struct PendingFrame {
    DeviceStatus status;
    qint64 timeMs;
    bool linkDown = false; // not a frame: the link went down here
    bool silent = false;   // not a frame: no frames came for a while
};

// What a format may ask of the broker session it puts on the wire, and no
// more: the session keeps the connections, the queue and the threads.
class BrokerSession {
public:
    // Frames waiting to be written out, at most; newer ones are dropped.
    static constexpr int FrameBacklog = 2000;
    // Frames kept while a Sparkplug B node is not born, to be forwarded as
    // history: two minutes at the line's rate, about 3 MB; the oldest go
    // beyond it, counted as dropped.
    static constexpr int FrameStoreLimit = 20000;

    // The frames handed to the library and not yet written, and the counts
    // the session reports.
    struct FrameCounts {
        std::atomic<int> waiting{0};
        std::atomic<qint64> sent{0};
        std::atomic<qint64> dropped{0};
        std::atomic<int> stored{0}; // kept while not born, to be forwarded as history
    };

    virtual const PublishSettings& settings() const = 0;
    virtual const QString& queueFolder() const = 0;
    virtual bool mainConnected() const = 0;
    virtual bool framesLinkConnected() const = 0;

    // Held from a message's hand-over to the library until its id is noted
    // (the acknowledgement may come on the network thread before the call
    // returns), and over what a format keeps of its own message ids. Under
    // it: the main client (none between clients), a record's message id.
    virtual std::mutex& idLock() = 0;
    virtual mosquitto* mainClient() = 0;
    virtual void noteRecordId(int mid, quint64 key, bool held) = 0;
    // A record the format knows the broker has (key as publishRecord gave it).
    virtual void recordDelivered(quint64 key, bool held) = 0;
    // A frame on the frames' own connection (QoS 0); false when not handed over.
    virtual bool sendFrame(const QByteArray& topic, const QByteArray& payload) = 0;
    virtual FrameCounts& frames() = 0;

    // The lock the sending thread's work is kept under (a format's due
    // things too), and a change to it after which the sending thread wakes.
    virtual std::mutex& workLock() = 0;
    virtual void due(const std::function<void()>& change) = 0;

    // At QoS 1 on the main connection, its acknowledgement counted (the JSON
    // status, Sparkplug B's NDEATH); the library's code.
    virtual int publishNoted(const QByteArray& topic, const QByteArray& payload, bool retain) = 0;
    virtual int notedAcknowledged() const = 0;
    // Waits up to a second for what was noted after `before` to be acknowledged.
    virtual void awaitNoted(int before) = 0;

    // What a connect or a birth says again: the last alarms, chain head and
    // shift figures published, the newest fill and lot records; where the
    // queue and the held records end.
    virtual QByteArray lastAlarmsJson() const = 0;
    virtual QByteArray lastChainJson() const = 0;
    virtual QByteArray lastShiftJson() const = 0;
    virtual std::pair<QByteArray, QByteArray> lastFillAndLot() const = 0;
    virtual quint64 queueEndSeq() const = 0;
    virtual quint64 nextHeldId() const = 0;

    virtual void setState(const QString& state, bool connected) = 0;
    // A command for the line (JSON) a format received: handed to the owner's thread.
    virtual void command(const QByteArray& json) = 0;
    // The session ends on purpose (not taken over) and connects again.
    virtual void leaveOnPurpose() = 0;

protected:
    ~BrokerSession() = default;
};

// What differs between the JSON topics and Sparkplug B: how records,
// frames, alarms and the publisher's own state go on the wire. The session
// calls each from the thread its group names; a format keeps its state
// under the lock named there. (MqttJson.cpp, MqttSparkplug.cpp)
class BrokerFormat {
public:
    virtual ~BrokerFormat() = default;
    // Set-up, before any thread runs.
    virtual bool framesConnection() const { return false; } // frames over a connection of their own
    virtual bool freshClientEachAttempt() const { return false; }
    virtual int configure(mosquitto* mosq) = 0; // the main client: its will; the library's code
    // Network thread.
    // A connection is about to be tried; newConnect: the last one's CONNECT
    // reached the broker (or there was none), so this is a new one.
    virtual void beforeAttempt(mosquitto* /*mosq*/, bool /*newConnect*/) {}
    virtual QString connected(mosquitto* mosq) = 0; // the state shown once the session is up
    virtual void disconnected() {}
    // A message on a topic subscribed to, at most messageLimit(topic) bytes
    // (0: not one of the format's, ignored); what is larger is refused unread.
    virtual int messageLimit(const char* /*topic*/) const { return 0; }
    virtual void message(const char* /*topic*/, const QByteArray& /*payload*/, bool /*retained*/) {}
    // Under the session's message-id lock.
    virtual void clientRenewed() {}
    virtual bool acknowledged(int /*mid*/) { return false; } // a message id of its own
    virtual void unsubscribed(int /*mid*/) {}                // the broker answered an UNSUBSCRIBE
    // Sending thread; takeDue() under the session's work lock.
    virtual void takeDue() {}
    virtual void send(const std::vector<PendingFrame>& frames) = 0;
    // A record from the queue (key: its sequence number) or held in memory (key: its id).
    virtual int publishRecord(const QByteArray& json, quint64 key, bool held) = 0;
    // Owner thread.
    virtual void alarms(const QByteArray& json) = 0;
    virtual void chainHead(const QByteArray& /*json*/) {}
    virtual void shiftFigures(const QByteArray& /*json*/) {}
    virtual void goodbye() = 0; // the sending thread has ended
    virtual bool framesConnected() const = 0;
    // What tells that another program publishing as this machine is
    // there (+1) or has gone (-1): a topic to watch and its messages.
    virtual QByteArray presenceTopic() const = 0;
    virtual int presence(const QByteArray& payload) const = 0;
    // Whether the topic keeps its last message (an absent one: nobody is there).
    virtual bool presenceRetained() const { return false; }
};

// The two ways a session puts things on the wire.
std::unique_ptr<BrokerFormat> makeJsonTopics(BrokerSession& session);
std::unique_ptr<BrokerFormat> makeSparkplugNode(BrokerSession& session);

} // namespace ambrel
