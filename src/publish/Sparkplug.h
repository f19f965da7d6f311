#pragma once

#include "frame/StatusFrame.h"

#include <QByteArray>
#include <QString>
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

// A group, edge node or device ID: not empty, and without the characters
// MQTT topics give a meaning to ('/', '+', '#').
bool validId(const QString& id);
// "spBv1.0/<group>/<type>/<node>[/<device>]".
QString topic(const QString& group, const QString& type, const QString& node, const QString& device = {});

struct Metric {
    QString name;      // empty: by alias only (DDATA)
    quint64 alias = 0; // 0: none
    DataType type = Int64;
    std::variant<qint64, double, bool, QString> value;
    qint64 timestampMs = 0;
    bool historical = false;
};

// A payload: its time, the metrics, and the sequence number (NDEATH has none: -1).
QByteArray encodePayload(qint64 timestampMs, const std::vector<Metric>& metrics, int seq);

// The edge node's messages: NBIRTH (bdSeq and "Node Control/Rebirth"), and
// NDEATH, the will, with the same bdSeq.
QByteArray nodeBirth(qint64 timestampMs, quint64 bdSeq, int seq);
QByteArray nodeDeath(qint64 timestampMs, quint64 bdSeq);

// The machine's status frame as metrics: every field by its name, alias its
// place from 1, with its data type.
std::vector<Metric> frameMetrics(const DeviceStatus& status, qint64 timestampMs);
// Only the fields that changed, by alias: what DDATA carries.
std::vector<Metric> changedMetrics(const DeviceStatus& before, const DeviceStatus& now, qint64 timestampMs);

// The sequence number after seq: 0 to 255, then 0 again.
inline int nextSeq(int seq) { return (seq + 1) & 0xff; }

} // namespace ambrel::sparkplug
