/*
 * Builds the Sparkplug B payloads that a node sends and reads those that a host sends. Frames,
 * records, alarms and shift figures are first turned into lists of Metric, which encodePayload
 * packs with protobuf-c. Records arrive as JSON text, and the field tables say how each JSON field
 * becomes a typed template member. A birth declares metrics by name, alias and type; later data
 * messages send the alias alone, so both must draw on the same tables and alias numbers. The rest
 * keeps the birth and death number in a file, follows a host's state and finds a host's commands.
 */
#include "Sparkplug.h"

#include "log/LogRows.h"
#include "sparkplug_b.pb-c.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>
#include <array>
#include <deque>
#include <memory>

namespace ambrel::sparkplug {

// An empty device gives a topic of the node itself, without a "/" at its end: group "G", type
// "NDATA" and node "F1" give "spBv1.0/G/NDATA/F1".
QString topic(const QString& group, const QString& type, const QString& node, const QString& device)
{
    QString t = QStringLiteral("spBv1.0/%1/%2/%3").arg(group, type, node);
    if (!device.isEmpty())
        t += u'/' + device;
    return t;
}

namespace {

// The C structures of one payload and what they point into, kept in place
// (deques do not move what they hold) until the payload is packed.
class Packer {
public:
    // Fills one C structure and returns its address inside m_metrics; for a template it calls
    // itself for each member. The recursion adds to the same deque, and `c` stays valid because
    // adding at a deque's end moves no element. The returned pointer lives as long as the Packer.
    Sparkplug__Payload__Metric* metric(const Metric& m)
    {
        Sparkplug__Payload__Metric& c = m_metrics.emplace_back();
        sparkplug__payload__metric__init(&c);
        if (!m.name.isEmpty())
            c.name = text(m.name);
        // Alias 0 stands for none and is not written, which is why the frame fields are numbered
        // from 1.
        if (m.alias) {
            c.has_alias = 1;
            c.alias = m.alias;
        }
        c.has_timestamp = 1;
        c.timestamp = quint64(m.timestampMs);
        // Given by alias only (DDATA, NDATA), a metric's type is the one its
        // birth declared: the data messages leave it out.
        c.has_datatype = m.name.isEmpty() ? 0 : 1;
        // Setting the type does no harm when has_datatype is 0: protobuf-c packs an optional
        // number only if its has_ flag is set.
        c.datatype = m.type;
        if (m.historical) {
            c.has_is_historical = 1;
            c.is_historical = 1;
        }
        if (!m.properties.empty())
            c.properties = properties(m.properties);
        // A template's content is its members, so this branch returns before m.value is looked at.
        // A record that is not there yet is therefore sent as an instance with null members, not
        // as a null template.
        if (m.type == Template) {
            Sparkplug__Payload__Template& t = m_templates.emplace_back();
            sparkplug__payload__template__init(&t);
            t.has_is_definition = 1;
            t.is_definition = m.definition;
            // Sparkplug B wants the reference in an instance only, where it names the definition;
            // a definition must go without one.
            if (m.definition)
                t.version = text(QStringLiteral("1"));
            else
                t.template_ref = text(m.templateRef);
            // The reference holds through the nested calls even when they add lists of their own,
            // since m_lists is a deque.
            std::vector<Sparkplug__Payload__Metric*>& members = m_lists.emplace_back();
            for (const Metric& member : m.members)
                members.push_back(metric(member));
            // The address is taken after the last push_back, because a growing vector may move its
            // buffer.
            t.n_metrics = members.size();
            t.metrics = members.data();
            c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_TEMPLATE_VALUE;
            c.template_value = &t;
            return &c;
        }
        // A null metric sets only the flag; value_case keeps the "not set" that init gave it, so
        // no value field is packed.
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
                // Serves Int64 and DateTime alike. A negative number goes as its 64-bit pattern,
                // -5 as 18446744073709551611, and the receiver turns it back by the type the
                // metric was declared with.
                c.long_value = quint64(*v);
            }
        } else if (const auto* d = std::get_if<double>(&m.value)) {
            c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
            c.double_value = *d;
        } else if (const auto* b = std::get_if<bool>(&m.value)) {
            c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
            c.boolean_value = *b;
        } else {
            c.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            c.string_value = text(std::get<QString>(m.value));
        }
        return &c;
    }

private:
    // Keeps the UTF-8 bytes in m_texts and returns their address. protobuf-c finds a string's end
    // by its NUL, which QByteArray puts after its data; a U+0000 within the text would end it
    // early.
    char* text(const QString& t) { return m_texts.emplace_back(t.toUtf8()).data(); }

    Sparkplug__Payload__PropertySet* properties(const std::vector<Property>& list)
    {
        Sparkplug__Payload__PropertySet& set = m_sets.emplace_back();
        sparkplug__payload__property_set__init(&set);
        std::vector<char*>& keys = m_keys.emplace_back();
        std::vector<Sparkplug__Payload__PropertyValue*>& values = m_valueLists.emplace_back();
        // keys[i] names values[i], so each turn has to add one entry to both lists, also for a
        // null property.
        for (const Property& p : list) {
            keys.push_back(text(p.key));
            Sparkplug__Payload__PropertyValue& v = m_values.emplace_back();
            sparkplug__payload__property_value__init(&v);
            v.has_type = 1;
            v.type = p.type;
            if (std::holds_alternative<std::monostate>(p.value)) {
                v.has_is_null = 1;
                v.is_null = 1;
            } else if (const auto* i = std::get_if<qint64>(&p.value)) {
                // Integers go into long_value whatever p.type says, without the 32-bit case that
                // metric() has, so an integer property needs a 64-bit type.
                v.value_case = SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE;
                v.long_value = quint64(*i);
            } else if (const auto* d = std::get_if<double>(&p.value)) {
                v.value_case = SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_DOUBLE_VALUE;
                v.double_value = *d;
            } else if (const auto* b = std::get_if<bool>(&p.value)) {
                v.value_case = SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE;
                v.boolean_value = *b;
            } else {
                v.value_case = SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
                v.string_value = text(std::get<QString>(p.value));
            }
            values.push_back(&v);
        }
        set.n_keys = keys.size();
        set.keys = keys.data();
        set.n_values = values.size();
        set.values = values.data();
        return &set;
    }

    std::deque<QByteArray> m_texts;
    std::deque<Sparkplug__Payload__Metric> m_metrics;
    std::deque<Sparkplug__Payload__Template> m_templates;
    // Each inner vector is the pointer array of one template, and those of m_keys and m_valueLists
    // belong to one property set. None may grow once its data() has been handed to a C structure.
    std::deque<std::vector<Sparkplug__Payload__Metric*>> m_lists;
    std::deque<Sparkplug__Payload__PropertySet> m_sets;
    std::deque<Sparkplug__Payload__PropertyValue> m_values;
    std::deque<std::vector<char*>> m_keys;
    std::deque<std::vector<Sparkplug__Payload__PropertyValue*>> m_valueLists;
};

} // namespace

// Packs the metrics in the order given. A negative `seq` leaves the sequence number out of the
// payload, while 0 is a real number and is sent. `packer` and `pointers` must live until the pack
// call, as the payload only points into them.
QByteArray encodePayload(qint64 timestampMs, const std::vector<Metric>& metrics, int seq)
{
    Packer packer;
    std::vector<Sparkplug__Payload__Metric*> pointers;
    pointers.reserve(metrics.size());
    for (const Metric& m : metrics)
        pointers.push_back(packer.metric(m));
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
    // The size is worked out first, and pack then writes exactly that many bytes, so the buffer
    // needs no filling beforehand.
    QByteArray out(qsizetype(sparkplug__payload__get_packed_size(&payload)), Qt::Uninitialized);
    sparkplug__payload__pack(&payload, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// Carries bdSeq by name, without an alias, and no sequence number, as Sparkplug B has it for an
// NDEATH. A host matches a death to the birth with the same bdSeq, so both must be made with one
// number.
QByteArray nodeDeath(qint64 timestampMs, quint64 bdSeq)
{
    return encodePayload(timestampMs,
                         {{QStringLiteral("bdSeq"), 0, Int64, qint64(bdSeq), timestampMs, false}}, -1);
}

namespace {

Property unitOf(const QString& unit) { return {QStringLiteral("engUnit"), String, unit}; }

// Matches whole names against the frame fields' own. A field renamed in FrameFields would lose its
// unit "g" here without any error.
bool isWeightField(const char* name)
{
    for (const char* w : {"Weight", "Tare", "WeightLimit", "SavedLimit", "CalibrationWeight"})
        if (qstrcmp(name, w) == 0)
            return true;
    return false;
}

// A FrameField needs one of its three member pointers set: `flag` is tried first, then `int32`,
// and `int64` is used without a test when both are null. Every integer is kept as qint64 in the
// value, and m.type decides how metric() packs it.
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

Metric netWeightMetric(const DeviceStatus& s, qint64 ms)
{
    // Both are widened before the subtraction, so the difference cannot overflow 32 bits:
    // 2000000000 less -2000000000 gives 4000000000.
    return {QStringLiteral("NetWeight"), NetWeightAlias, Int64, qint64(s.Weight) - qint64(s.Tare), ms, false};
}
Metric fillStatusTextMetric(const DeviceStatus& s, qint64 ms)
{
    return {QStringLiteral("FillStatusText"),
            FillStatusTextAlias,
            String,
            fillStatusText(s.FillStatus),
            ms,
            false};
}

// How a record's field is told: its name in the JSON record and as a
// member, its type, its unit ("" none, "*" the lot's own unit) and what it is.
struct RecordField {
    const char* name;
    DataType type;
    const char* unit;
    const char* description;
};

// The name is both the key looked up in the fill's JSON and the member's name, so it must be
// spelled as the JSON has it; a key that is not found gives a null member and no error. The
// birth's definition and the later instances are made from the same rows and so stay in step.
constexpr RecordField FillFields[] = {
    {"id", String, "", "The fill's id: machine/start/container"},
    {"container", Int64, "", "The container number the machine counted"},
    {"start", DateTime, "", "When the fill began (UTC)"},
    {"end", DateTime, "", "When the fill ended (UTC)"},
    {"duration", Int64, "", "The machine's Duration at the stop"},
    {"kind", String, "", "auto or manual"},
    {"outcome", String, "", "How the fill ended"},
    {"target", Int64, "g", "The machine's target (WeightLimit)"},
    {"netAtStop", Int64, "g", "Net weight when the valve closed"},
    {"settledNet", Int64, "g", "Net weight once settled"},
    {"deviation", Int64, "g", "Settled net weight less the target"},
    {"deviationPercent", Double, "%", "The deviation as a share of the target"},
    {"fillingMs", Int64, "ms", "Time the valve was open"},
    {"notes", String, "", "What the program noticed about the fill"},
    {"settled", Boolean, "", "Whether the weight settled before the record was made"},
};
// Rows with "*" follow the lot's unit, which may be ml, while `target` and the give-away in kg
// keep their fixed units whatever the product is measured in.
constexpr RecordField LotFields[] = {
    {"id", String, "", "The lot's id: machine/lot/first start"},
    {"product", String, "", "The product's name"},
    {"unit", String, "", "The product's unit: g or ml"},
    {"nominal", Double, "*", "The nominal quantity Qn"},
    {"tne", Double, "*", "The tolerable negative error"},
    {"t1", Double, "*", "Qn less one TNE (T1)"},
    {"t2", Double, "*", "Qn less two TNEs (T2)"},
    {"target", Int64, "g", "The machine's target during the lot"},
    {"first", DateTime, "", "The first package's start (UTC)"},
    {"last", DateTime, "", "The last package's end (UTC)"},
    {"closedBy", String, "", "What closed the lot"},
    {"packages", Int64, "", "Packages judged"},
    {"notCounted", Int64, "", "Fills listed but not judged"},
    {"mean", Double, "*", "Mean quantity of the packages"},
    {"sd", Double, "*", "Standard deviation of the packages"},
    {"min", Double, "*", "Smallest package"},
    {"max", Double, "*", "Largest package"},
    {"belowT1", Int64, "", "Packages below T1"},
    {"belowT2", Int64, "", "Packages below T2"},
    {"meanRule", Boolean, "", "The mean is at least Qn"},
    {"t1Rule", Boolean, "", "Few enough packages below T1"},
    {"t2Rule", Boolean, "", "No package below T2"},
    {"pass", Boolean, "", "The lot meets every rule"},
    {"referenceCriterion", Double, "*", "The reference test's criterion for the mean"},
    {"referencePass", Boolean, "", "The lot passes the reference test"},
    {"giveAway", Double, "*", "Mean quantity above Qn per package"},
    {"giveAwayPercent", Double, "%", "Give-away as a share of Qn"},
    {"giveAwayKg", Double, "kg", "Give-away of the lot"},
    {"giveAwayKgPerHour", Double, "kg/h", "Give-away per hour of the lot"},
    {"containersNotSeen", Int64, "", "Container numbers skipped"},
    {"referenceSample", Int64, "", "The reference test's sample size"},
    {"rejectChanceT1", Double, "", "Chance the reference test rejects the lot by T1"},
    {"rejectChanceMean", Double, "", "Chance the reference test rejects the lot by its mean"},
    {"rejectChance", Double, "", "Chance the reference test rejects the lot"},
    {"cpk", Double, "", "Process capability Cpk"},
    {"ppk", Double, "", "Process performance Ppk"},
    {"giveAwayMoney", Double, "", "Give-away in money, at the product's price"},
    {"currency", String, "", "The currency of the money figures (ISO 4217)"},
};
// `begin` and `end` are local times and stay text: as DateTime they would pass through utcMs and
// be sent as a moment in UTC. `stops` is an array in the JSON, which jsonValue turns into text for
// its String type.
constexpr RecordField ShiftFields[] = {
    {"shift", String, "", "The shift's name"},
    {"day", String, "", "The day the shift began"},
    {"begin", String, "", "The shift's planned start (local time)"},
    {"end", String, "", "The shift's planned end (local time)"},
    {"final", Boolean, "", "The shift is over: these figures are its last"},
    {"plannedS", Double, "s", "Planned production time"},
    {"runS", Double, "s", "Time the line ran"},
    {"stopS", Double, "s", "Time the line stood in planned time"},
    {"fillsAuto", Int64, "", "Automatic fills"},
    {"fillsManual", Int64, "", "Manual fills"},
    {"fillsAborted", Int64, "", "Aborted fills"},
    {"judged", Int64, "", "Fills judged"},
    {"good", Int64, "", "Good fills"},
    {"idealCycleS", Double, "s", "The ideal cycle time"},
    {"idealCycleLearned", Boolean, "", "The ideal cycle was learned, not set"},
    {"availability", Double, "", "Availability (0 to 1)"},
    {"performance", Double, "", "Performance (0 to 1)"},
    {"quality", Double, "", "Quality (0 to 1)"},
    {"oee", Double, "", "OEE (0 to 1)"},
    {"packages", Int64, "", "Packages of the product"},
    {"belowT1", Int64, "", "Packages below T1"},
    {"belowT2", Int64, "", "Packages below T2"},
    {"aboveUpper", Int64, "", "Packages above the upper limit"},
    {"giveAwayKg", Double, "kg", "Give-away in the shift"},
    {"giveAwayMoney", Double, "", "Give-away in money, at the product's price"},
    {"currency", String, "", "The currency of the money figures (ISO 4217)"},
    {"stopCount", Int64, "", "Stops in the shift"},
    {"mtbfS", Double, "s", "Mean time between stops: run time / stops"},
    {"mttrS", Double, "s", "Mean time to restart: stop time / stops"},
    {"stops", String, "", "The stops as a JSON list: begin, lostS, reason"},
};

// Ties a field table to its template's names and alias. recordInstance knows the lot by the
// address of its constant, so the constants below are passed by reference; a copy of Lot would
// lose the lot's extra properties.
struct RecordKind {
    const char* instance; // the instance's name
    const char* type;     // the definition's
    quint64 alias;
    const RecordField* fields;
    size_t count;
    const char* timeField; // the record's own time: its end
};
constexpr RecordKind Fill{"Fill/Last", "FillRecord", FillAliases, FillFields, std::size(FillFields), "end"};
constexpr RecordKind Lot{"Lot/Last", "LotRecord", LotAliases, LotFields, std::size(LotFields), "last"};
// No time field is needed: shift metrics carry the time given by the caller, and recordMetrics,
// which reads timeField, picks only between Fill and Lot.
constexpr RecordKind Shift{"Shift/Current", "ShiftFigures",         ShiftAliases,
                           ShiftFields,     std::size(ShiftFields), nullptr};

// The kinds of alarm, each a member pair of AlarmState.
constexpr const char* AlarmKinds[] = {"below-t2",     "t1-share",  "mean-below-qn",
                                      "control-rule", "link-down", "no-fill"};
constexpr const char* AlarmInstance = "Alarms";
constexpr const char* AlarmType = "AlarmState";

// A definition is named with the "_types_/" prefix, as "_types_/FillRecord", while an instance
// refers to it by the bare "FillRecord".
QString definitionName(const char* type) { return QStringLiteral("_types_/") + QLatin1String(type); }

// Reads an ISO time and returns milliseconds since 1970: "1970-01-01T00:00:01.500Z" gives 1500.
// Missing or unreadable text gives 0.
qint64 utcMs(const QJsonValue& v)
{
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

// A value as the JSON record holds it: 64-bit integers beyond a double's
// digits come as decimal text.
Value jsonValue(const QJsonValue& v, DataType type)
{
    // A figure the record lacks the inputs for is null, never a made-up number.
    if (v.isNull() || v.isUndefined())
        return std::monostate{};
    switch (type) {
    // The text "9007199254740993" comes out whole this way; as a double it would end in 2, since
    // doubles hold each whole number only up to 2^53. Text that is no number gives 0.
    case Int64: return v.isString() ? v.toString().toLongLong() : qint64(v.toDouble());
    case DateTime: return utcMs(v);
    case Double: return v.toDouble();
    case Boolean: return v.toBool();
    default:
        // toString() gives an empty text for an array, so an array in a String field is written
        // out as compact JSON.
        return v.isArray() ? QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact))
                           : v.toString();
    }
}

// A template's members, by name and typed: from the record when there is one
// (else null); the definition's with their unit and description, a lot's
// weights with the lot's unit.
std::vector<Metric> members(const RecordKind& kind, const QJsonObject* record, qint64 ms, bool definition,
                            const QString& lotUnit = {})
{
    std::vector<Metric> out;
    out.reserve(kind.count);
    for (size_t i = 0; i < kind.count; ++i) {
        const RecordField& f = kind.fields[i];
        Metric m;
        m.name = QLatin1String(f.name);
        m.type = f.type;
        m.timestampMs = ms;
        if (record)
            m.value = jsonValue(record->value(QLatin1String(f.name)), f.type);
        // A definition is made before any lot is known, so its "*" rows say "g". An instance sets
        // its own unit on these rows: for a lot in ml, `nominal` gets "ml", while `target` gets no
        // property and the definition's "g" stands.
        const bool lotsOwn = qstrcmp(f.unit, "*") == 0;
        if (definition) {
            if (*f.unit)
                m.properties.push_back(unitOf(lotsOwn ? QStringLiteral("g") : QString::fromLatin1(f.unit)));
            m.properties.push_back(
                {QStringLiteral("description"), String, QString::fromLatin1(f.description)});
        } else if (lotsOwn && !lotUnit.isEmpty()) {
            m.properties.push_back(unitOf(lotUnit));
        }
        out.push_back(std::move(m));
    }
    return out;
}

// The alias is always set and the name only for a birth, which also decides whether metric()
// writes the datatype. The members keep their names in data messages too, as they have no alias to
// go by.
Metric instance(const char* name, const char* type, quint64 alias, qint64 ms, bool withName,
                std::vector<Metric> content)
{
    Metric m;
    if (withName)
        m.name = QLatin1String(name);
    m.alias = alias;
    m.type = Template;
    m.timestampMs = ms;
    m.templateRef = QLatin1String(type);
    m.members = std::move(content);
    return m;
}

// A record as its template instance: a birth's (named, members typed) or a data message's.
Metric recordInstance(const RecordKind& kind, const QJsonObject* record, qint64 ms, bool inBirth)
{
    // Without a record, or with one that has no "unit", this is empty, and the units of the
    // definition stand.
    const QString unit = record ? record->value(QLatin1String("unit")).toString() : QString();
    Metric m =
        instance(kind.instance, kind.type, kind.alias, ms, inBirth, members(kind, record, ms, false, unit));
    if (&kind == &Lot && record) {
        if (!unit.isEmpty())
            m.properties.push_back(unitOf(unit));
        // These repeat the members `nominal`, `t1` and `t2` as properties of the whole instance. A
        // figure the record lacks becomes a null property.
        for (const auto& [key, field] :
             {std::pair{"Qn", "nominal"}, std::pair{"T1", "t1"}, std::pair{"T2", "t2"}})
            m.properties.push_back(
                {QLatin1String(key), Double, jsonValue(record->value(QLatin1String(field)), Double)});
    }
    return m;
}

// Sets no alias: nodeBirth sends the definition by name, and the data messages refer to it only
// through their instances. The members have null values and serve for their names, types and
// properties.
Metric definitionOf(const RecordKind& kind, qint64 ms)
{
    Metric m;
    m.name = definitionName(kind.type);
    m.type = Template;
    m.timestampMs = ms;
    m.definition = true;
    m.members = members(kind, nullptr, ms, true);
    return m;
}

// A null `active` means the alarm state is not known, and every value stays null. An empty array
// means there are no alarms: count 0, flags false, texts empty. Either way the list has the same
// 14 members in the same order, 1 count, 2 for each of the 6 kinds and 1 for the others, so an
// instance fits the definition.
std::vector<Metric> alarmMembers(const QJsonArray* active, qint64 ms, bool definition)
{
    std::vector<Metric> out;
    Metric count{QStringLiteral("count"), 0, Int64, std::monostate{}, ms, false};
    if (active)
        count.value = qint64(active->size());
    if (definition)
        count.properties.push_back({QStringLiteral("description"), String, QStringLiteral("Active alarms")});
    out.push_back(std::move(count));
    QStringList others;
    if (active)
        for (const QJsonValue& a : *active) {
            // An alarm whose id is not among AlarmKinds has no member of its own. Its text is
            // collected here so that it still reaches the host, in `others`, where the texts are
            // joined by "; ".
            const QString id = a.toObject().value(QLatin1String("id")).toString();
            if (std::none_of(std::begin(AlarmKinds), std::end(AlarmKinds),
                             [&](const char* k) { return id == QLatin1String(k); }))
                others << a.toObject().value(QLatin1String("text")).toString();
        }
    for (const char* kind : AlarmKinds) {
        Metric on{QLatin1String(kind), 0, Boolean, std::monostate{}, ms, false};
        Metric text{QLatin1String(kind) + QStringLiteral("/text"), 0, String, std::monostate{}, ms, false};
        if (active) {
            on.value = false;
            text.value = QString();
            for (const QJsonValue& a : *active)
                if (a.toObject().value(QLatin1String("id")).toString() == QLatin1String(kind)) {
                    // The loop does not stop at a match: if two active alarms share an id, the
                    // later one's text stays, while `count` has counted both.
                    on.value = true;
                    text.value = a.toObject().value(QLatin1String("text")).toString();
                }
        }
        if (definition) {
            on.properties.push_back({QStringLiteral("description"), String,
                                     QStringLiteral("The alarm %1 is active").arg(QLatin1String(kind))});
            text.properties.push_back({QStringLiteral("description"), String,
                                       QStringLiteral("What the alarm %1 says").arg(QLatin1String(kind))});
        }
        out.push_back(std::move(on));
        out.push_back(std::move(text));
    }
    Metric rest{QStringLiteral("others"), 0, String, std::monostate{}, ms, false};
    if (active)
        rest.value = others.join(QStringLiteral("; "));
    if (definition)
        rest.properties.push_back(
            {QStringLiteral("description"), String, QStringLiteral("Texts of active alarms of other kinds")});
    out.push_back(std::move(rest));
    return out;
}

} // namespace

std::vector<Metric> templateDefinitions(qint64 timestampMs)
{
    // Built by hand because the alarm state has no field table; passing null and `true` to
    // alarmMembers gives the same members that the instances have.
    Metric alarms;
    alarms.name = definitionName(AlarmType);
    alarms.type = Template;
    alarms.timestampMs = timestampMs;
    alarms.definition = true;
    alarms.members = alarmMembers(nullptr, timestampMs, true);
    return {definitionOf(Fill, timestampMs), definitionOf(Lot, timestampMs), std::move(alarms),
            definitionOf(Shift, timestampMs)};
}

// Makes the data message's metric for a queued record, by alias only. It is stamped with the
// record's own end and not with the time of sending, so a record that waited through an outage
// keeps its place in time. Text that is not a JSON object, or an empty one, gives an empty list.
std::vector<Metric> recordMetrics(const QByteArray& json, bool historical)
{
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    if (o.isEmpty())
        return {};
    // Everything that is not "lot" is taken as a fill, because a fill's own "kind" says auto or
    // manual.
    const RecordKind& kind = o.value(QLatin1String("kind")) == QLatin1String("lot") ? Lot : Fill;
    Metric m = recordInstance(kind, &o, utcMs(o.value(QLatin1String(kind.timeField))), false);
    m.historical = historical;
    std::vector<Metric> out;
    out.push_back(std::move(m));
    return out;
}

// JSON without a readable "active" list gives an empty array and so reports that there are no
// alarms. A caller that does not know the state must not come here with empty text; nodeBirth
// tests for that first.
std::vector<Metric> alarmMetrics(const QByteArray& alarmsJson, qint64 timestampMs, bool withNames)
{
    const QJsonArray active =
        QJsonDocument::fromJson(alarmsJson).object().value(QLatin1String("active")).toArray();
    std::vector<Metric> out;
    out.push_back(instance(AlarmInstance, AlarmType, AlarmAliases, timestampMs, withNames,
                           alarmMembers(&active, timestampMs, false)));
    return out;
}

// Empty text gives a null value, so a birth can declare the metric before there is a chain. The
// JSON is sent as text and not looked into.
std::vector<Metric> chainMetrics(const QByteArray& chainJson, qint64 timestampMs, bool withNames)
{
    Metric m{withNames ? QStringLiteral("Records/Chain") : QString(),
             ChainAlias,
             String,
             std::monostate{},
             timestampMs,
             false};
    if (!chainJson.isEmpty())
        m.value = QString::fromUtf8(chainJson);
    return {m};
}

// Unlike recordMetrics this always returns one metric: from unreadable JSON comes an empty object,
// and the instance goes out with null members.
std::vector<Metric> shiftMetrics(const QByteArray& shiftJson, qint64 timestampMs, bool withNames)
{
    const QJsonObject o = QJsonDocument::fromJson(shiftJson).object();
    std::vector<Metric> out;
    out.push_back(recordInstance(Shift, &o, timestampMs, withNames));
    return out;
}

// A host can read a metric sent by alias only if a birth declared that alias, so whatever a data
// message may send for the node must be listed here. Values not known yet are declared too, as
// null.
QByteArray nodeBirth(qint64 timestampMs, quint64 bdSeq, int seq, const NodeValues& v)
{
    const qint64 ms = timestampMs;
    // The offsets 0, 1 and 2 are fixed by use: isRebirthCommand looks for NodeControlAliases + 1
    // and stopReasonCommand for + 2, so moving an entry means changing them as well.
    std::vector<Metric> metrics{
        {QStringLiteral("bdSeq"), NodeControlAliases, Int64, qint64(bdSeq), ms, false},
        {QStringLiteral("Node Control/Rebirth"), NodeControlAliases + 1, Boolean, false, ms, false},
        // Written by a host to give a stop its reason (JSON, as on the JSON topics' command).
        {QStringLiteral("Shift/Stop reason"), NodeControlAliases + 2, String, QString(), ms, false}};
    // The definitions go in ahead of the instances that refer to them.
    for (Metric& d : templateDefinitions(ms))
        metrics.push_back(std::move(d));
    // Each record with its last value, so that a host that asks for a
    // rebirth or comes back finds the last fill and lot; every metric with
    // the birth's time (the record's own is among its members).
    for (const auto& [kind, json] : {std::pair{&Fill, &v.lastFill}, std::pair{&Lot, &v.lastLot}}) {
        const QJsonObject o = QJsonDocument::fromJson(*json).object();
        metrics.push_back(recordInstance(*kind, o.isEmpty() ? nullptr : &o, ms, true));
    }
    // No alarm text yet means the state is unknown, so the members go out as null; alarmMetrics
    // would report every alarm as off.
    if (v.alarmsJson.isEmpty()) {
        metrics.push_back(
            instance(AlarmInstance, AlarmType, AlarmAliases, ms, true, alarmMembers(nullptr, ms, false)));
    } else {
        for (Metric& m : alarmMetrics(v.alarmsJson, ms, true))
            metrics.push_back(std::move(m));
    }
    for (Metric& m : chainMetrics(v.chainJson, ms, true))
        metrics.push_back(std::move(m));
    const QJsonObject shift = QJsonDocument::fromJson(v.shiftJson).object();
    metrics.push_back(recordInstance(Shift, shift.isEmpty() ? nullptr : &shift, ms, true));
    return encodePayload(ms, metrics, seq);
}

// Steps the number kept in the file and returns it, from 0 to 255 and round again: 254 gives 255,
// and 255 gives 256 & 0xff, which is 0. A file that is missing or holds no number starts at 0.
// `error` is written only on failure, so the caller should pass it in empty.
quint64 nextBdSeq(const QString& fileName, QString& error)
{
    QFile in(fileName);
    bool known = false;
    quint64 last = 0;
    if (in.open(QIODevice::ReadOnly))
        last = in.readLine(16).trimmed().toULongLong(&known);
    const quint64 next = known ? (last + 1) & 0xff : 0;
    // QSaveFile replaces the old file only at commit, so a failed write leaves the old number in
    // place. The new number is returned even then and can be used, but the next start would give
    // it again.
    QSaveFile out(fileName);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::number(next) + '\n') < 0 || !out.commit())
        error = QStringLiteral("cannot keep the Sparkplug bdSeq in %1: %2").arg(fileName, out.errorString());
    return next;
}

// Both fields must be there with the right type, or the message does not count: {"online":true}
// alone gives nothing, and so does text that is no JSON object.
std::optional<HostState> parseHostState(const QByteArray& payload)
{
    const QJsonObject o = QJsonDocument::fromJson(payload).object();
    const QJsonValue online = o.value(QLatin1String("online"));
    const QJsonValue timestamp = o.value(QLatin1String("timestamp"));
    if (!online.isBool() || !timestamp.isDouble())
        return std::nullopt;
    return HostState{online.toBool(), qint64(timestamp.toDouble())};
}

// This form is a bare word, in capitals, with no time in it. It is given the time of arrival, so
// HostWatch can weigh it against states that carry their own.
std::optional<HostState> parseLegacyHostState(const QByteArray& payload, qint64 nowMs)
{
    const QByteArray text = payload.trimmed();
    if (text != "ONLINE" && text != "OFFLINE")
        return std::nullopt;
    return HostState{text == "ONLINE", nowMs};
}

// Returns the host's state if the message counts, or nothing if it is older than the newest one
// seen: after 5000, a state of 4000 is dropped. An equal time has to pass, because in Sparkplug B
// 3.0 a host's offline will carries the same timestamp as the online message of that connection.
std::optional<bool> HostWatch::take(const HostState& state, qint64 nowMs)
{
    if (state.timestampMs < m_newestMs)
        return std::nullopt;
    // A time too far ahead of this clock is counted but not kept as the newest. Kept, it would
    // make every state with a right time look old until that moment came. The state itself is
    // still taken.
    if (state.timestampMs > nowMs + ClockAheadMs)
        ++m_untrusted;
    else
        m_newestMs = state.timestampMs;
    m_online = state.online;
    return state.online;
}

// Looks through all metrics for one that asks for a rebirth with the value true; false is no
// request. Bytes that do not unpack as a payload give false.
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
        const bool named = m->name ? qstrcmp(m->name, "Node Control/Rebirth") == 0
                                   : m->has_alias && m->alias == NodeControlAliases + 1;
        // value_case is tested before boolean_value is read, since the value fields share one
        // union and another kind of value would be misread as a boolean.
        if (named && (!m->has_datatype || m->datatype == Boolean) &&
            m->value_case == SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE && m->boolean_value)
            rebirth = true;
    }
    // Unpacking allocated the whole tree; the null allocator here must match the one given to
    // unpack.
    sparkplug__payload__free_unpacked(p, nullptr);
    return rebirth;
}

// Finds the metric by name, or by alias when it has no name, as isRebirthCommand does. If several
// match, the last one is returned. The text is handed on as it came, without a check that it is
// JSON.
std::optional<QByteArray> stopReasonCommand(const QByteArray& payload)
{
    Sparkplug__Payload* p = sparkplug__payload__unpack(nullptr, size_t(payload.size()),
                                                       reinterpret_cast<const uint8_t*>(payload.constData()));
    if (!p)
        return std::nullopt;
    std::optional<QByteArray> command;
    for (size_t i = 0; i < p->n_metrics; ++i) {
        const Sparkplug__Payload__Metric* m = p->metrics[i];
        const bool named = m->name ? qstrcmp(m->name, "Shift/Stop reason") == 0
                                   : m->has_alias && m->alias == NodeControlAliases + 2;
        if (named && (!m->has_datatype || m->datatype == String) &&
            m->value_case == SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE && m->string_value)
            command = QByteArray(m->string_value);
    }
    // `command` holds its own copy of the bytes by now; string_value itself is gone after this
    // call.
    sparkplug__payload__free_unpacked(p, nullptr);
    return command;
}

// Gives every field with name, alias and unit, as a birth needs them; changedMetrics later sends
// the same aliases without names or units.
std::vector<Metric> frameMetrics(const DeviceStatus& status, qint64 timestampMs)
{
    std::vector<Metric> out;
    for (int i = 0; i < FrameFieldCount; ++i) {
        // The alias is the field's place plus one, and changedMetrics counts the same way.
        // Reordering FrameFields therefore changes the aliases, which a host learns only from a
        // new birth.
        out.push_back(fieldMetric(FrameFields[i], quint64(i + 1), status, timestampMs));
        if (isWeightField(FrameFields[i].name))
            out.back().properties.push_back(unitOf(QStringLiteral("g")));
    }
    out.push_back(netWeightMetric(status, timestampMs));
    out.back().properties.push_back(unitOf(QStringLiteral("g")));
    out.push_back(fillStatusTextMetric(status, timestampMs));
    return out;
}

// Returns what a host holding `told` has to be sent, and moves `told` on to what it knows
// afterwards. The caller must send the result, or `told` runs ahead of the host and a change is
// not reported again. Weight is set apart because of the deadband; net weight and status text are
// derived values with a comparison of their own.
std::vector<Metric> changedMetrics(DeviceStatus& told, const DeviceStatus& now, qint64 timestampMs,
                                   qint64 deadband)
{
    // Each field compared once; the weight decided after the others.
    std::array<bool, FrameFieldCount> changed{};
    int weightAt = -1;
    bool others = false;
    for (int i = 0; i < FrameFieldCount; ++i) {
        const FrameField& f = FrameFields[i];
        // The weight is known by its member pointer and not by its place or name. It must stay out
        // of `others`, or its own change would always lift the deadband.
        if (f.int32 == &DeviceStatus::Weight) {
            weightAt = i;
            continue;
        }
        changed[size_t(i)] = f.flag    ? told.*f.flag != now.*f.flag
                             : f.int32 ? told.*f.int32 != now.*f.int32
                                       : told.*f.int64 != now.*f.int64;
        others = others || changed[size_t(i)];
    }
    const qint64 moved = qAbs(qint64(now.Weight) - qint64(told.Weight));
    // With a deadband of 5 and 1000 told, 1004 alone is held back and 1005 is sent. The distance
    // is taken from the value last told, so a slow drift adds up and is reported in time. When
    // another field changed, a message goes out anyway and even 1001 goes with it. The test for
    // moved > 0 keeps an unchanged weight out when the deadband is 0.
    const bool weight = moved > 0 && (others || moved >= deadband);
    if (weightAt >= 0)
        changed[size_t(weightAt)] = weight;
    std::vector<Metric> out;
    for (int i = 0; i < FrameFieldCount; ++i) {
        if (!changed[size_t(i)])
            continue;
        Metric m = fieldMetric(FrameFields[i], quint64(i + 1), now, timestampMs);
        m.name.clear(); // the alias stands for it after the birth
        out.push_back(std::move(m));
    }
    // Has to be read before `told` is overwritten below.
    const qint64 netBefore = qint64(told.Weight) - qint64(told.Tare);
    // A fill status text changes only with its code: no text made for a frame that kept it.
    const bool statusText = now.FillStatus != told.FillStatus &&
                            fillStatusText(now.FillStatus) != fillStatusText(told.FillStatus);
    // `told` takes over all of `now` except a weight that was held back. Taking that too would
    // restart the deadband at every frame, and a slow drift would never be sent.
    const qint32 toldWeight = weight ? now.Weight : told.Weight;
    told = now;
    told.Weight = toldWeight;
    // The net weight is worked out from the told weight and not from `now`, so a host always finds
    // it equal to the Weight and Tare it holds. With 1000 told, 1003 held back and a tare of 200,
    // it stays 800 and is not sent.
    if (qint64(told.Weight) - qint64(told.Tare) != netBefore) {
        out.push_back(netWeightMetric(told, timestampMs));
        out.back().name.clear();
    }
    if (statusText) {
        out.push_back(fillStatusTextMetric(now, timestampMs));
        out.back().name.clear();
    }
    return out;
}

} // namespace ambrel::sparkplug
