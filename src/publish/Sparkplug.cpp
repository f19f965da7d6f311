#include "Sparkplug.h"

#include "sparkplug_b.pb-c.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <memory>

namespace ambrel::sparkplug {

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
        // Given by alias only (DDATA, NDATA), a metric's type is the one its
        // birth declared: the data messages leave it out.
        c.has_datatype = m.name.isEmpty() ? 0 : 1;
        c.datatype = m.type;
        if (m.historical) {
            c.has_is_historical = 1;
            c.is_historical = 1;
        }
        if (std::holds_alternative<std::monostate>(m.value)) {
            c.has_is_null = 1;
            c.is_null = 1;
        } else if (const auto* v = std::get_if<qint64>(&m.value)) {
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

QByteArray nodeDeath(qint64 timestampMs, quint64 bdSeq)
{
    return encodePayload(timestampMs,
                         {{QStringLiteral("bdSeq"), 0, Int64, qint64(bdSeq), timestampMs, false}}, -1);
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

struct RecordField {
    const char* name;
    DataType type;
};

// The fields of a fill record and of a lot record as they are queued, in
// alias order: new fields go at the end, so that aliases keep their meaning.
constexpr RecordField FillFields[] = {
    {"id", String},       {"container", Int64},  {"start", DateTime},  {"end", DateTime},
    {"duration", Int64},  {"kind", String},      {"outcome", String},  {"target", Int64},
    {"netAtStop", Int64}, {"settledNet", Int64}, {"deviation", Int64}, {"deviationPercent", Double},
    {"fillingMs", Int64}, {"notes", String},     {"settled", Boolean},
};
constexpr RecordField LotFields[] = {
    {"id", String},
    {"product", String},
    {"unit", String},
    {"nominal", Double},
    {"tne", Double},
    {"t1", Double},
    {"t2", Double},
    {"target", Int64},
    {"first", DateTime},
    {"last", DateTime},
    {"closedBy", String},
    {"packages", Int64},
    {"notCounted", Int64},
    {"mean", Double},
    {"sd", Double},
    {"min", Double},
    {"max", Double},
    {"belowT1", Int64},
    {"belowT2", Int64},
    {"meanRule", Boolean},
    {"t1Rule", Boolean},
    {"t2Rule", Boolean},
    {"pass", Boolean},
    {"referenceCriterion", Double},
    {"referencePass", Boolean},
    {"giveAway", Double},
    {"giveAwayPercent", Double},
    {"giveAwayKg", Double},
    {"giveAwayKgPerHour", Double},
    {"containersNotSeen", Int64},
    {"referenceSample", Int64},
    {"rejectChanceT1", Double},
    {"rejectChanceMean", Double},
    {"rejectChance", Double},
    {"cpk", Double},
    {"ppk", Double},
};

struct RecordKind {
    const char* prefix;
    quint64 firstAlias;
    const RecordField* fields;
    size_t count;
    const char* timeField; // the record's own time: its end
};
constexpr RecordKind Fill{"Fill/", FillAliases, FillFields, std::size(FillFields), "end"};
constexpr RecordKind Lot{"Lot/", LotAliases, LotFields, std::size(LotFields), "last"};

qint64 utcMs(const QJsonValue& v)
{
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

// A value as the JSON record holds it: 64-bit integers beyond a double's
// digits come as decimal text.
Metric::ValueType jsonValue(const QJsonValue& v, DataType type)
{
    // A figure the record lacks the inputs for is null, never a made-up number.
    if (v.isNull() || v.isUndefined())
        return std::monostate{};
    switch (type) {
    case Int64: return v.isString() ? v.toString().toLongLong() : qint64(v.toDouble());
    case DateTime: return utcMs(v);
    case Double: return v.toDouble();
    case Boolean: return v.toBool();
    default: return v.toString();
    }
}

void declare(std::vector<Metric>& out, const RecordKind& kind, qint64 ms)
{
    for (size_t i = 0; i < kind.count; ++i)
        out.push_back({QLatin1String(kind.prefix) + QLatin1String(kind.fields[i].name), kind.firstAlias + i,
                       kind.fields[i].type, std::monostate{}, ms, false});
}

constexpr const char* AlarmCount = "Alarms/Count";
constexpr const char* AlarmList = "Alarms/Active";

} // namespace

std::vector<Metric> recordMetrics(const QByteArray& json, bool historical)
{
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    if (o.isEmpty())
        return {};
    const RecordKind& kind = o.value(QLatin1String("kind")) == QLatin1String("lot") ? Lot : Fill;
    const qint64 ms = utcMs(o.value(QLatin1String(kind.timeField)));
    std::vector<Metric> out;
    out.reserve(kind.count);
    for (size_t i = 0; i < kind.count; ++i) {
        const RecordField& f = kind.fields[i];
        Metric m;
        m.alias = kind.firstAlias + i;
        m.type = f.type;
        m.value = jsonValue(o.value(QLatin1String(f.name)), f.type);
        m.timestampMs = ms;
        m.historical = historical;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Metric> alarmMetrics(const QByteArray& alarmsJson, qint64 timestampMs, bool withNames)
{
    const QJsonArray active =
        QJsonDocument::fromJson(alarmsJson).object().value(QLatin1String("active")).toArray();
    std::vector<Metric> out{{withNames ? QString::fromLatin1(AlarmCount) : QString(), AlarmAliases, Int64,
                             qint64(active.size()), timestampMs, false},
                            {withNames ? QString::fromLatin1(AlarmList) : QString(), AlarmAliases + 1, String,
                             QString::fromUtf8(QJsonDocument(active).toJson(QJsonDocument::Compact)),
                             timestampMs, false}};
    return out;
}

std::vector<Metric> chainMetrics(const QByteArray& chainJson, qint64 timestampMs, bool withNames)
{
    return {{withNames ? QStringLiteral("Records/Chain") : QString(), ChainAlias, String,
             QString::fromUtf8(chainJson), timestampMs, false}};
}

std::vector<Metric> shiftMetrics(const QByteArray& shiftJson, qint64 timestampMs, bool withNames)
{
    const QJsonObject o = QJsonDocument::fromJson(shiftJson).object();
    auto name = [&](const char* n) {
        return withNames ? QStringLiteral("Shift/") + QLatin1String(n) : QString();
    };
    std::vector<Metric> out{
        {name("Name"), ShiftAliases, String, o.value(QLatin1String("shift")).toString(), timestampMs, false}};
    quint64 alias = ShiftAliases + 1;
    static const std::pair<const char*, const char*> factors[] = {{"availability", "Availability"},
                                                                  {"performance", "Performance"},
                                                                  {"quality", "Quality"},
                                                                  {"oee", "OEE"}};
    for (const auto& [key, metric] : factors) {
        const QJsonValue v = o.value(QLatin1String(key));
        Metric m{name(metric), alias++, Double, std::monostate{}, timestampMs, false};
        if (v.isDouble())
            m.value = v.toDouble();
        out.push_back(std::move(m));
    }
    out.push_back({name("Figures"), alias, String, QString::fromUtf8(shiftJson), timestampMs, false});
    return out;
}

QByteArray nodeBirth(qint64 timestampMs, quint64 bdSeq, int seq, const QByteArray& alarmsJson,
                     const QByteArray& lastFill, const QByteArray& lastLot, bool lots,
                     const QByteArray& chainJson, const QByteArray& shiftJson)
{
    std::vector<Metric> metrics{
        {QStringLiteral("bdSeq"), 0, Int64, qint64(bdSeq), timestampMs, false},
        {QStringLiteral("Node Control/Rebirth"), 0, Boolean, false, timestampMs, false},
        // Written by a host to give a stop its reason (JSON, as on the JSON topics' command).
        {QStringLiteral("Shift/Stop reason"), 0, String, QString(), timestampMs, false}};
    // Each record metric with the last record's value, so that a host that
    // asks for a rebirth or comes back finds the last fill and lot; declared
    // without a value while there has been none.
    for (const auto& [kind, json] : {std::pair{&Fill, &lastFill}, std::pair{&Lot, &lastLot}}) {
        if (kind == &Lot && !lots)
            continue;
        std::vector<Metric> values = json->isEmpty() ? std::vector<Metric>{} : recordMetrics(*json, false);
        if (values.size() != kind->count) {
            declare(metrics, *kind, timestampMs);
            continue;
        }
        for (size_t i = 0; i < kind->count; ++i) {
            values[i].name = QLatin1String(kind->prefix) + QLatin1String(kind->fields[i].name);
            metrics.push_back(std::move(values[i]));
        }
    }
    if (alarmsJson.isEmpty()) {
        metrics.push_back(
            {QString::fromLatin1(AlarmCount), AlarmAliases, Int64, std::monostate{}, timestampMs, false});
        metrics.push_back(
            {QString::fromLatin1(AlarmList), AlarmAliases + 1, String, std::monostate{}, timestampMs, false});
    } else {
        for (Metric& m : alarmMetrics(alarmsJson, timestampMs, true))
            metrics.push_back(std::move(m));
    }
    if (!chainJson.isEmpty())
        for (Metric& m : chainMetrics(chainJson, timestampMs, true))
            metrics.push_back(std::move(m));
    if (!shiftJson.isEmpty())
        for (Metric& m : shiftMetrics(shiftJson, timestampMs, true))
            metrics.push_back(std::move(m));
    return encodePayload(timestampMs, metrics, seq);
}

quint64 nextBdSeq(const QString& fileName, QString& error)
{
    QFile in(fileName);
    bool known = false;
    quint64 last = 0;
    if (in.open(QIODevice::ReadOnly))
        last = in.readLine(16).trimmed().toULongLong(&known);
    const quint64 next = known ? (last + 1) & 0xff : 0;
    QSaveFile out(fileName);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::number(next) + '\n') < 0 || !out.commit())
        error = QStringLiteral("cannot keep the Sparkplug bdSeq in %1: %2").arg(fileName, out.errorString());
    return next;
}

std::optional<HostState> parseHostState(const QByteArray& payload)
{
    const QJsonObject o = QJsonDocument::fromJson(payload).object();
    const QJsonValue online = o.value(QLatin1String("online"));
    const QJsonValue timestamp = o.value(QLatin1String("timestamp"));
    if (!online.isBool() || !timestamp.isDouble())
        return std::nullopt;
    return HostState{online.toBool(), qint64(timestamp.toDouble())};
}

std::optional<HostState> parseLegacyHostState(const QByteArray& payload, qint64 nowMs)
{
    const QByteArray text = payload.trimmed();
    if (text != "ONLINE" && text != "OFFLINE")
        return std::nullopt;
    return HostState{text == "ONLINE", nowMs};
}

std::optional<bool> HostWatch::take(const HostState& state, qint64 nowMs)
{
    if (state.timestampMs < m_newestMs)
        return std::nullopt;
    if (state.timestampMs > nowMs + ClockAheadMs)
        ++m_untrusted;
    else
        m_newestMs = state.timestampMs;
    m_online = state.online;
    return state.online;
}

bool isRebirthCommand(const QByteArray& payload)
{
    Sparkplug__Payload* p = sparkplug__payload__unpack(nullptr, size_t(payload.size()),
                                                       reinterpret_cast<const uint8_t*>(payload.constData()));
    if (!p)
        return false;
    bool rebirth = false;
    for (size_t i = 0; i < p->n_metrics; ++i) {
        const Sparkplug__Payload__Metric* m = p->metrics[i];
        // A host may leave the type out of a command; one it gives must be Boolean.
        if (m->name && qstrcmp(m->name, "Node Control/Rebirth") == 0 &&
            (!m->has_datatype || m->datatype == Boolean) &&
            m->value_case == SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE && m->boolean_value)
            rebirth = true;
    }
    sparkplug__payload__free_unpacked(p, nullptr);
    return rebirth;
}

std::optional<QByteArray> stopReasonCommand(const QByteArray& payload)
{
    Sparkplug__Payload* p = sparkplug__payload__unpack(nullptr, size_t(payload.size()),
                                                       reinterpret_cast<const uint8_t*>(payload.constData()));
    if (!p)
        return std::nullopt;
    std::optional<QByteArray> command;
    for (size_t i = 0; i < p->n_metrics; ++i) {
        const Sparkplug__Payload__Metric* m = p->metrics[i];
        if (m->name && qstrcmp(m->name, "Shift/Stop reason") == 0 &&
            (!m->has_datatype || m->datatype == String) &&
            m->value_case == SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE && m->string_value)
            command = QByteArray(m->string_value);
    }
    sparkplug__payload__free_unpacked(p, nullptr);
    return command;
}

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
