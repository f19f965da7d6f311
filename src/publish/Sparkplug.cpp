#include "Sparkplug.h"

#include "sparkplug_b.pb-c.h"

#include <memory>

namespace ambrel::sparkplug {

bool validId(const QString& id)
{
    return !id.isEmpty() && !id.contains(u'/') && !id.contains(u'+') && !id.contains(u'#');
}

QString topic(const QString& group, const QString& type, const QString& node, const QString& device)
{
    QString t = QStringLiteral("spBv1.0/%1/%2/%3").arg(group, type, node);
    if (!device.isEmpty())
        t += u'/' + device;
    return t;
}

QByteArray encodePayload(qint64 timestampMs, const std::vector<Metric>& metrics, int seq)
{
    // The C structures point into these while the payload is packed.
    std::vector<QByteArray> texts;
    texts.reserve(metrics.size() * 2);
    std::vector<Sparkplug__Payload__Metric> cells(metrics.size());
    std::vector<Sparkplug__Payload__Metric*> pointers;
    for (size_t i = 0; i < metrics.size(); ++i) {
        const Metric& m = metrics[i];
        Sparkplug__Payload__Metric& c = cells[i];
        sparkplug__payload__metric__init(&c);
        if (!m.name.isEmpty()) {
            texts.push_back(m.name.toUtf8());
            c.name = texts.back().data();
        }
        if (m.alias) {
            c.has_alias = 1;
            c.alias = m.alias;
        }
        c.has_timestamp = 1;
        c.timestamp = quint64(m.timestampMs);
        c.has_datatype = 1;
        c.datatype = m.type;
        if (m.historical) {
            c.has_is_historical = 1;
            c.is_historical = 1;
        }
        if (const auto* v = std::get_if<qint64>(&m.value)) {
            if (m.type == Int32) {
                c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
                // Two's complement, as Sparkplug B stores a signed 32-bit value.
                c.int_value = quint32(qint32(*v));
            } else {
                c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
                c.long_value = quint64(*v);
            }
        } else if (const auto* d = std::get_if<double>(&m.value)) {
            c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
            c.double_value = *d;
        } else if (const auto* b = std::get_if<bool>(&m.value)) {
            c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
            c.boolean_value = *b;
        } else {
            texts.push_back(std::get<QString>(m.value).toUtf8());
            c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            c.string_value = texts.back().data();
        }
        pointers.push_back(&c);
    }
    Sparkplug__Payload payload;
    sparkplug__payload__init(&payload);
    payload.has_timestamp = 1;
    payload.timestamp = quint64(timestampMs);
    payload.n_metrics = pointers.size();
    payload.metrics = pointers.data();
    if (seq >= 0) {
        payload.has_seq = 1;
        payload.seq = quint64(seq);
    }
    QByteArray out(qsizetype(sparkplug__payload__get_packed_size(&payload)), Qt::Uninitialized);
    sparkplug__payload__pack(&payload, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

QByteArray nodeBirth(qint64 timestampMs, quint64 bdSeq, int seq)
{
    return encodePayload(timestampMs,
                         {{QStringLiteral("bdSeq"), 0, UInt64, qint64(bdSeq), timestampMs, false},
                          {QStringLiteral("Node Control/Rebirth"), 0, Boolean, false, timestampMs, false}},
                         seq);
}

QByteArray nodeDeath(qint64 timestampMs, quint64 bdSeq)
{
    return encodePayload(timestampMs,
                         {{QStringLiteral("bdSeq"), 0, UInt64, qint64(bdSeq), timestampMs, false}}, -1);
}

namespace {

Metric fieldMetric(const FrameField& f, quint64 alias, const DeviceStatus& s, qint64 ms)
{
    Metric m;
    m.name = QString::fromLatin1(f.name);
    m.alias = alias;
    m.timestampMs = ms;
    if (f.flag) {
        m.type = Boolean;
        m.value = s.*f.flag;
    } else if (f.int32) {
        m.type = Int32;
        m.value = qint64(s.*f.int32);
    } else {
        m.type = Int64;
        m.value = s.*f.int64;
    }
    return m;
}

} // namespace

std::vector<Metric> frameMetrics(const DeviceStatus& status, qint64 timestampMs)
{
    std::vector<Metric> out;
    for (int i = 0; i < FrameFieldCount; ++i)
        out.push_back(fieldMetric(FrameFields[i], quint64(i + 1), status, timestampMs));
    return out;
}

std::vector<Metric> changedMetrics(const DeviceStatus& before, const DeviceStatus& now, qint64 timestampMs)
{
    std::vector<Metric> out;
    for (int i = 0; i < FrameFieldCount; ++i) {
        const FrameField& f = FrameFields[i];
        const bool changed = f.flag    ? before.*f.flag != now.*f.flag
                             : f.int32 ? before.*f.int32 != now.*f.int32
                                       : before.*f.int64 != now.*f.int64;
        if (!changed)
            continue;
        Metric m = fieldMetric(f, quint64(i + 1), now, timestampMs);
        m.name.clear(); // the alias stands for it after the birth
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace ambrel::sparkplug
