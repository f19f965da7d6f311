#pragma once

#include "frame/StatusFrame.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>
#include <vector>

namespace ambrel::sparkplug {

// The metric data types of Sparkplug B that this program sends.
enum DataType : quint32 {
    Int32 = 3,
    Int64 = 4,
    UInt64 = 8,
    Double = 10,
    Boolean = 11,
    String = 12,
    DateTime = 13
};

// "spBv1.0/<group>/<type>/<node>[/<device>]".
QString topic(const QString& group, const QString& type, const QString& node, const QString& device = {});

struct Metric {
    QString name;      // empty: by alias only (DDATA)
    quint64 alias = 0; // 0: none
    DataType type = Int64;
    // monostate: no value yet (is_null), as a birth declares a record's metrics.
    using ValueType = std::variant<std::monostate, qint64, double, bool, QString>;
    ValueType value;
    qint64 timestampMs = 0;
    bool historical = false;
};

// A payload: its time, the metrics, and the sequence number (NDEATH has none: -1).
QByteArray encodePayload(qint64 timestampMs, const std::vector<Metric>& metrics, int seq);

// The edge node's messages. NBIRTH: bdSeq (Int64), "Node Control/Rebirth",
// and the node's own metrics: the fill and lot records it makes, with the
// values of the last of each (the JSON records; without a value while there
// has been none), and the active alarms (without a value until alarmsJson is
// known); the lot metrics only with lots. NDEATH, the will, carries the
// same bdSeq.
// With a chain over the records (chainJson not empty), "Records/Chain" too:
// where the chain stands, as the JSON the chain topic carries; with shifts
// counted (shiftJson not empty), the shift's metrics.
QByteArray nodeBirth(qint64 timestampMs, quint64 bdSeq, int seq, const QByteArray& alarmsJson = {},
                     const QByteArray& lastFill = {}, const QByteArray& lastLot = {}, bool lots = true,
                     const QByteArray& chainJson = {}, const QByteArray& shiftJson = {});
QByteArray nodeDeath(qint64 timestampMs, quint64 bdSeq);
// The bdSeq for the next connection: one more than the last one kept in the
// file (0 to 255, then 0 again; 0 without one), kept there in its place, so
// that it rises across restarts too. error says when it could not be kept.
quint64 nextBdSeq(const QString& fileName, QString& error);

// The machine's status frame as metrics: every field by its name, alias its
// place from 1, with its data type.
std::vector<Metric> frameMetrics(const DeviceStatus& status, qint64 timestampMs);
// Only the fields that changed, by alias: what DDATA carries.
std::vector<Metric> changedMetrics(const DeviceStatus& before, const DeviceStatus& now, qint64 timestampMs);

// The node's metrics, by alias: a fill record's from FillAliases, a lot's
// from LotAliases, the active alarms' from AlarmAliases. The frame's fields
// are the device's, from 1.
constexpr quint64 FillAliases = 101, LotAliases = 201, AlarmAliases = 301, ChainAlias = 401,
                  ShiftAliases = 501;
// The shift's figures: "Shift/Name" (String), "Shift/Availability",
// "Shift/Performance", "Shift/Quality", "Shift/OEE" (Double, null when not
// given) and "Shift/Figures" (String: the JSON the shift topic carries).
std::vector<Metric> shiftMetrics(const QByteArray& shiftJson, qint64 timestampMs, bool withNames = false);
// Where the chain over the records stands, as "Records/Chain" (String).
std::vector<Metric> chainMetrics(const QByteArray& chainJson, qint64 timestampMs, bool withNames = false);

// A record from the fill queue (a fill's or a lot's JSON) as metrics
// "Fill/<field>" or "Lot/<field>", each stamped with the record's own time
// (its end); historical when it was stored and forwarded. Named only in a
// birth, so here by alias only; empty for JSON that is not such a record.
std::vector<Metric> recordMetrics(const QByteArray& json, bool historical);
// The active alarms as "Alarms/Count" and "Alarms/Active" (their JSON list).
std::vector<Metric> alarmMetrics(const QByteArray& alarmsJson, qint64 timestampMs, bool withNames = false);

// A primary host application's STATE message (Sparkplug B 3.0: JSON with
// "online" and "timestamp").
struct HostState {
    bool online = false;
    qint64 timestampMs = 0;
};
// Nothing for a payload that is not such a message.
std::optional<HostState> parseHostState(const QByteArray& payload);
// The older form (Sparkplug B 2.2, topic "STATE/<host>"): "ONLINE" or
// "OFFLINE" as text, with no time of its own: taken as of now.
std::optional<HostState> parseLegacyHostState(const QByteArray& payload, qint64 nowMs);

// What the primary host's STATE messages of one session say. A message older
// than the newest taken is a retained one overtaken since, and is passed
// over. A timestamp far ahead of this clock (a host whose clock is then set
// back) is taken for what it says but not as the newest: trusted, it would
// make every true STATE after it look old, and lock the node out for good.
class HostWatch {
public:
    static constexpr qint64 ClockAheadMs = 5 * 60 * 1000;

    // A new session: the newest so far is forgotten.
    void reset()
    {
        m_newestMs = 0;
        m_online = false;
    }
    // What the message says, or nothing when it is passed over.
    std::optional<bool> take(const HostState& state, qint64 nowMs);
    bool online() const { return m_online; }
    // Messages whose timestamp was not trusted, so far.
    int untrusted() const { return m_untrusted; }

private:
    qint64 m_newestMs = 0;
    bool m_online = false;
    int m_untrusted = 0;
};

// Whether an NCMD payload asks for the births again ("Node Control/Rebirth"
// true, of type Boolean when the type is given).
bool isRebirthCommand(const QByteArray& payload);
// The node's command for a stop's reason: the String metric "Shift/Stop
// reason" of an NCMD, holding the JSON a line takes (see StopReasonCommand);
// none when the payload holds no such metric.
std::optional<QByteArray> stopReasonCommand(const QByteArray& payload);

// The sequence number after seq: 0 to 255, then 0 again.
inline int nextSeq(int seq) { return (seq + 1) & 0xff; }

} // namespace ambrel::sparkplug
