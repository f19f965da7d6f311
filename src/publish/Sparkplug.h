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
    DateTime = 13,
    Template = 19
};

// "spBv1.0/<group>/<type>/<node>[/<device>]".
QString topic(const QString& group, const QString& type, const QString& node, const QString& device = {});

// monostate: no value (is_null), as a birth declares what has none yet.
using Value = std::variant<std::monostate, qint64, double, bool, QString>;

// One entry of a metric's PropertySet: "engUnit", "description", a limit.
struct Property {
    QString key;
    DataType type = String;
    Value value;
};

struct Metric {
    Metric() = default;
    Metric(QString n, quint64 a, DataType t, Value v, qint64 ms, bool h = false)
        : name(std::move(n)), alias(a), type(t), value(std::move(v)), timestampMs(ms), historical(h)
    {
    }

    QString name;      // empty: by alias only (NDATA, DDATA)
    quint64 alias = 0; // 0: none
    DataType type = Int64;
    using ValueType = Value;
    ValueType value;
    qint64 timestampMs = 0;
    bool historical = false;
    std::vector<Property> properties;
    // Of type Template: its members (by name), and whether it is a
    // definition (in the NBIRTH only) or an instance of templateRef.
    std::vector<Metric> members;
    QString templateRef;
    bool definition = false;
};

// A payload: its time, the metrics, and the sequence number (NDEATH has none: -1).
QByteArray encodePayload(qint64 timestampMs, const std::vector<Metric>& metrics, int seq);

// The node's metrics, by alias. The device's frame fields are 1 to 21, its
// net weight 22 and fill status text 23; the node's own: bdSeq, the rebirth
// command and a stop's reason from NodeControlAliases, then the records,
// each one template instance: the last fill, the last lot, the active
// alarms, where the chain stands (a String), the shift's figures.
constexpr quint64 NetWeightAlias = 22, FillStatusTextAlias = 23;
constexpr quint64 NodeControlAliases = 91, FillAliases = 101, LotAliases = 201, AlarmAliases = 301,
                  ChainAlias = 401, ShiftAliases = 501;

// What a birth says the node's record metrics hold now: the JSON of the
// newest fill and lot records, the active alarms, where the chain stands
// and the shift's figures (each empty while there has been none: declared
// without a value).
struct NodeValues {
    QByteArray alarmsJson, lastFill, lastLot, chainJson, shiftJson;
};

// The edge node's messages. NBIRTH: bdSeq (Int64), "Node Control/Rebirth",
// "Shift/Stop reason", the definitions of the record templates
// ("_types_/FillRecord", "_types_/LotRecord", "_types_/AlarmState",
// "_types_/ShiftFigures") and one instance of each with its value now
// ("Fill/Last", "Lot/Last", "Alarms", "Shift/Current"), and
// "Records/Chain"; every metric stamped with the birth's time. NDEATH, the
// will, carries the same bdSeq and nothing else.
QByteArray nodeBirth(qint64 timestampMs, quint64 bdSeq, int seq, const NodeValues& values = {});
QByteArray nodeDeath(qint64 timestampMs, quint64 bdSeq);
// The definitions a birth declares, in its order.
std::vector<Metric> templateDefinitions(qint64 timestampMs);
// The bdSeq for the next connection: one more than the last one kept in the
// file (0 to 255, then 0 again; 0 without one), kept there in its place, so
// that it rises across restarts too. error says when it could not be kept.
quint64 nextBdSeq(const QString& fileName, QString& error);

// The machine's status frame as metrics: every field by its name, alias its
// place from 1, with its data type, then NetWeight and FillStatusText; the
// weights with their unit.
std::vector<Metric> frameMetrics(const DeviceStatus& status, qint64 timestampMs);
// What DDATA carries, by alias: the fields that changed since `told` (the
// values the host was last told, brought up to date here). With a deadband
// (grams), Weight (and with it NetWeight) goes only once it has moved that
// far from the value told, or exactly with any other change: the host's
// weight is never further off than the deadband.
std::vector<Metric> changedMetrics(DeviceStatus& told, const DeviceStatus& now, qint64 timestampMs,
                                   qint64 deadband = 0);

// The shift's figures (the JSON the shift topic carries) as the instance
// "Shift/Current" of ShiftFigures: name, day, times, OEE and its factors
// (null when not given), counts, and the stops as their JSON list.
std::vector<Metric> shiftMetrics(const QByteArray& shiftJson, qint64 timestampMs, bool withNames = false);
// Where the chain over the records stands, as "Records/Chain" (String).
std::vector<Metric> chainMetrics(const QByteArray& chainJson, qint64 timestampMs, bool withNames = false);

// A record from the fill queue (a fill's or a lot's JSON) as the instance
// "Fill/Last" of FillRecord or "Lot/Last" of LotRecord, stamped with the
// record's own time (its end); historical when it was stored and forwarded.
// Named only in a birth, so here by alias only; empty for JSON that is not
// such a record. A lot's weights carry its unit, and the instance the
// product's Qn, T1 and T2 as properties.
std::vector<Metric> recordMetrics(const QByteArray& json, bool historical);
// The active alarms as the instance "Alarms" of AlarmState: their count,
// and for each kind whether it is active and its text.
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

// Whether an NCMD payload asks for the births again ("Node Control/Rebirth",
// by its name or its alias, true, of type Boolean when the type is given).
bool isRebirthCommand(const QByteArray& payload);
// The node's command for a stop's reason: the String metric "Shift/Stop
// reason" of an NCMD (by name or alias), holding the JSON a line takes (see StopReasonCommand);
// none when the payload holds no such metric.
std::optional<QByteArray> stopReasonCommand(const QByteArray& payload);

// The sequence number after seq: 0 to 255, then 0 again.
inline int nextSeq(int seq) { return (seq + 1) & 0xff; }

} // namespace ambrel::sparkplug
