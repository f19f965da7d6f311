/*
 * Turns the machine's frames, fill records, lot verdicts, active alarms and shift figures into
 * compact JSON bytes for publishing. A live frame is written straight into a byte array from a key
 * list sorted once, while the other messages go through Qt's JSON classes. Both ways share the
 * same rules for time stamps, wide integers and the schema number, so a change to one of the two
 * integer helpers has to be made in the other. Apart from that key list, built on first use,
 * nothing is kept between calls: each result depends only on the arguments.
 */
#include "PublishMessages.h"

#include "fill/FillReport.h"
#include "log/LogRows.h"
#include "lot/LotReport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>

namespace ambrel {

namespace {
// JSON numbers are doubles to most readers: a 64-bit value beyond 2^53 would
// lose digits, so it goes as decimal text instead.
QJsonValue wide(qint64 v)
{
    // Both bounds are exclusive: 2^53 + 1 rounds to 2^53 as a double, so a reader who sees 2^53
    // could not tell which of the two was meant.
    constexpr qint64 exact = qint64(1) << 53;
    // The JSON type depends on the size: 9007199254740991 goes as a number, 9007199254740992 as
    // the text "9007199254740992". A reader of such a key has to accept both.
    return v > -exact && v < exact ? QJsonValue(double(v)) : QJsonValue(QString::number(v));
}
} // namespace

// Milliseconds since the epoch as UTC text with three decimals and a closing Z: 0 gives
// 1970-01-01T00:00:00.000Z.
QString isoUtc(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs); }

// The id comes only from the machine, the start and the container, so a fill told twice, first
// unsettled and then settled, keeps its id as long as those three stay the same. Machine "M1",
// start 0 and container 7 give M1/1970-01-01T00:00:00.000Z/7.
QString fillId(const QString& machine, const FillRecord& record)
{
    return QStringLiteral("%1/%2/%3").arg(machine, isoUtc(record.startMs)).arg(record.container);
}

namespace {

// A JSON string as Qt's writer puts it: quotes, backslashes and control
// characters escaped, the rest as UTF-8.
void appendJsonString(QByteArray& out, const QString& text)
{
    out += '"';
    // Going byte by byte is enough: in UTF-8 each byte of a multi-byte character is 0x80 or
    // higher, so none can be mistaken for a quote, a backslash or a control character.
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
            // character; the cast to uchar keeps it out of this branch.
            if (uchar(c) < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", unsigned(uchar(c)));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// A 64-bit value as wide() makes it: a number while a double holds it
// exactly (Qt writes a whole double in plain digits), else decimal text.
void appendWide(QByteArray& out, qint64 v)
{
    // The same exclusive limit as in wide(). If the two differed, one value could be a number in a
    // frame and text in a fill or lot.
    constexpr qint64 exact = qint64(1) << 53;
    if (v > -exact && v < exact) {
        out += QByteArray::number(v);
    } else {
        out += '"';
        // Digits and a minus sign need no escaping, so the quotes are simply put around them.
        out += QByteArray::number(v);
        out += '"';
    }
}

// The keys of a frame's JSON in the order Qt's JSON objects keep them
// (sorted): a frame field by its place, or one of the others.
enum FrameKey { Machine = -1, Time = -2, Seq = -3, Net = -4, Action = -5, FillText = -6, Schema = -7 };

// Built and sorted at the first call, then shared by later ones; C++ runs the initialisation of a
// local static once even if threads meet here. The second of each pair is an index into
// FrameFields when zero or above, and a FrameKey when negative, so the two kinds cannot collide.
const std::vector<std::pair<QString, int>>& frameKeys()
{
    static const std::vector<std::pair<QString, int>> keys = [] {
        std::vector<std::pair<QString, int>> k{
            {QStringLiteral("machine"), Machine}, {QStringLiteral("time"), Time},
            {QStringLiteral("seq"), Seq},         {QStringLiteral("NetWeight"), Net},
            {QStringLiteral("Action"), Action},   {QStringLiteral("FillStatusText"), FillText},
            {QStringLiteral("schema"), Schema}};
        for (int i = 0; i < FrameFieldCount; ++i)
            k.emplace_back(QString::fromLatin1(FrameFields[i].name), i);
        // QString compares by character code, so capitals come before small letters: Action, then
        // NetWeight, then machine.
        std::sort(k.begin(), k.end());
        return k;
    }();
    return keys;
}

} // namespace

// Walks the sorted keys and writes each value by its kind. The text matches Qt's only as long as
// the key order, the string escapes and the number format all follow Qt's writer, so a change to
// one of them changes what readers get.
QByteArray frameJson(const QString& machine, const DeviceStatus& s, qint64 timeMs, qint64 seq)
{
    // Written directly rather than through QJsonObject, which costs twenty
    // times as much per frame; the text is the same.
    QByteArray out;
    // Room taken in advance spares repeated growing while the text is appended; a longer text
    // still fits, as the array grows on its own.
    out.reserve(512);
    out += '{';
    bool first = true;
    for (const auto& [key, which] : frameKeys()) {
        // The exchange returns true on the first pass only, so a comma stands before each key but
        // the first and none is left at the end.
        if (!std::exchange(first, false))
            out += ',';
        out += '"';
        // Keys are written without escaping, so a name added to FrameFields has to be plain ASCII
        // without quotes or backslashes.
        out += key.toLatin1();
        out += "\":";
        switch (which) {
        case Machine: appendJsonString(out, machine); break;
        case Time: appendJsonString(out, isoUtc(timeMs)); break;
        case Seq: appendWide(out, seq); break;
        case Schema: out += QByteArray::number(JsonSchema); break;
        // Both are widened before the subtraction, so 32-bit values cannot overflow: -2000000000
        // less 2000000000 gives -4000000000.
        case Net: appendWide(out, qint64(s.Weight) - qint64(s.Tare)); break;
        case Action: appendJsonString(out, actionText(s)); break;
        case FillText: appendJsonString(out, fillStatusText(s.FillStatus)); break;
        default: {
            // Only indexes from zero up get here, as the negative keys have their own cases. A
            // field is read through the first member pointer that is set, flag before int32; one
            // with neither must have int64 set, since that is used without a test.
            const FrameField& f = FrameFields[which];
            if (f.flag)
                out += s.*f.flag ? "true" : "false";
            else if (f.int32)
                out += QByteArray::number(s.*f.int32);
            else
                appendWide(out, s.*f.int64);
        }
        }
    }
    out += '}';
    return out;
}

// The settled flag is only passed on: it changes none of the other values, so the caller has to
// hand over a record that matches it.
QByteArray fillJson(const QString& machine, const FillRecord& r, bool settled)
{
    // The order of the entries here does not matter to the output, as a QJsonObject sorts its
    // keys.
    const QJsonObject o{
        {QStringLiteral("id"), fillId(machine, r)},
        {QStringLiteral("schema"), JsonSchema},
        {QStringLiteral("machine"), machine},
        {QStringLiteral("container"), wide(r.container)},
        {QStringLiteral("start"), isoUtc(r.startMs)},
        {QStringLiteral("end"), isoUtc(r.endMs)},
        {QStringLiteral("duration"), wide(r.duration)},
        {QStringLiteral("kind"), fillKindText(r.kind)},
        {QStringLiteral("outcome"), fillOutcomeText(r.outcome)},
        {QStringLiteral("target"), r.target},
        {QStringLiteral("netAtStop"), wide(r.netAtStop)},
        {QStringLiteral("settledNet"), wide(r.settledNet)},
        {QStringLiteral("deviation"), wide(r.deviation())},
        {QStringLiteral("deviationPercent"), r.deviationPercent()},
        {QStringLiteral("fillingMs"), wide(r.fillingMs)},
        {QStringLiteral("notes"), fillNotes(r)},
        {QStringLiteral("settled"), settled},
    };
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray lotJson(const QString& machine, const LotVerdict& v)
{
    const QJsonObject o{
        {QStringLiteral("id"), lotId(machine, v)},
        {QStringLiteral("kind"), QStringLiteral("lot")},
        {QStringLiteral("schema"), JsonSchema},
        {QStringLiteral("machine"), machine},
        {QStringLiteral("product"), v.product},
        {QStringLiteral("unit"), v.unit},
        {QStringLiteral("nominal"), v.limits.nominal},
        {QStringLiteral("tne"), v.limits.tne},
        {QStringLiteral("t1"), v.limits.t1},
        {QStringLiteral("t2"), v.limits.t2},
        {QStringLiteral("target"), v.target},
        {QStringLiteral("first"), isoUtc(v.firstMs)},
        {QStringLiteral("last"), isoUtc(v.lastMs)},
        {QStringLiteral("closedBy"), v.closedBy},
        {QStringLiteral("packages"), wide(v.packages)},
        {QStringLiteral("notCounted"), wide(v.others)},
        {QStringLiteral("mean"), v.mean},
        {QStringLiteral("sd"), v.sd},
        {QStringLiteral("min"), v.min},
        {QStringLiteral("max"), v.max},
        {QStringLiteral("belowT1"), wide(v.belowT1)},
        {QStringLiteral("belowT2"), wide(v.belowT2)},
        {QStringLiteral("meanRule"), v.meanRule},
        {QStringLiteral("t1Rule"), v.t1Rule},
        {QStringLiteral("t2Rule"), v.t2Rule},
        {QStringLiteral("pass"), v.pass},
        {QStringLiteral("giveAway"), v.giveAway},
        {QStringLiteral("giveAwayPercent"), v.giveAwayPercent},
        {QStringLiteral("giveAwayKg"), v.giveAwayKg},
        {QStringLiteral("giveAwayKgPerHour"), v.giveAwayKgPerHour},
        {QStringLiteral("notCountedManual"), wide(v.othersManual)},
        {QStringLiteral("notCountedStopped"), wide(v.othersStopped)},
        {QStringLiteral("notCountedAborted"), wide(v.othersAborted)},
        {QStringLiteral("notCountedCutShort"), wide(v.othersCut)},
        {QStringLiteral("notCountedNotWeighed"), wide(v.othersNotWeighed)},
        {QStringLiteral("containersNotSeen"), wide(v.containersNotSeen)},
    };
    // The first object is const, so the keys that depend on the verdict go into this copy.
    QJsonObject out = o;
    // Figures without their inputs are null: the reference test samples
    // lots of 100 and more; capability needs 50 packages.
    const QJsonValue none(QJsonValue::Null);
    // Each flag governs a whole group, so the figures of a group are either all given or all null.
    // The keys stay in place, and a reader can tell a figure not worked out from a real zero.
    const bool sampled = v.reference.sampled, chance = v.rejectChance.known;
    out.insert(QStringLiteral("referenceSample"), sampled ? QJsonValue(v.reference.meanSample) : none);
    out.insert(QStringLiteral("referenceK"), sampled ? QJsonValue(v.reference.k) : none);
    out.insert(QStringLiteral("referenceCriterion"), sampled ? QJsonValue(v.referenceCriterion) : none);
    out.insert(QStringLiteral("referencePass"), sampled ? QJsonValue(v.referencePass) : none);
    out.insert(QStringLiteral("rejectChanceT1"), chance ? QJsonValue(v.rejectChance.belowT1) : none);
    out.insert(QStringLiteral("rejectChanceMean"), chance ? QJsonValue(v.rejectChance.mean) : none);
    out.insert(QStringLiteral("rejectChance"), chance ? QJsonValue(v.rejectChance.either) : none);
    out.insert(QStringLiteral("cpk"), v.capabilityShown ? QJsonValue(v.cpk) : none);
    out.insert(QStringLiteral("ppk"), v.capabilityShown ? QJsonValue(v.ppk) : none);
    // Unlike the null figures above, density is left out altogether for any other unit.
    if (v.unit == QLatin1String("ml"))
        out.insert(QStringLiteral("density"), v.density);
    // Tested against zero, not for above zero, so a negative amount is told too. The currency goes
    // only with an amount, and only if one is named.
    if (v.giveAwayMoney != 0) {
        out.insert(QStringLiteral("giveAwayMoney"), v.giveAwayMoney);
        if (!v.currency.isEmpty())
            out.insert(QStringLiteral("currency"), v.currency);
    }
    return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

// Searches the text without parsing it, so it relies on the compact form, which puts no space
// after the colon. A product name holding the same characters does not match, because its quotes
// are escaped with backslashes. Fills have a "kind" as well, so no fill kind may ever be called
// "lot".
bool isLotJson(const QByteArray& json) { return json.contains("\"kind\":\"lot\""); }

QByteArray alarmsJson(const QString& machine, const std::vector<Alarm>& alarms, qint64 timeMs)
{
    // The whole list goes out each time, not the difference from the last; without alarms "active"
    // is an empty array, which tells the reader that none is left.
    QJsonArray list;
    for (const Alarm& a : alarms)
        list.append(QJsonObject{{QStringLiteral("id"), a.id},
                                {QStringLiteral("text"), a.text},
                                {QStringLiteral("action"), a.action}});
    const QJsonObject o{{QStringLiteral("machine"), machine},
                        {QStringLiteral("schema"), JsonSchema},
                        {QStringLiteral("time"), isoUtc(timeMs)},
                        {QStringLiteral("active"), list}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// One message for a shift, running or ended, as "final" tells. Its times go through isoLocalTime,
// not isoUtc as in the frames, fills, lots and alarms, and its durations are in seconds, marked by
// an S at the end of the key.
QByteArray shiftJson(const QString& machine, const ShiftUpdate& u)
{
    const ShiftTimes& t = u.shift;
    const ShiftFigures& f = u.figures;
    const std::optional<Product>& product = u.product;
    // A default QJsonValue is null, so a factor that could not be worked out keeps its key and is
    // not mistaken for 0.
    auto factor = [](const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(); };
    // Dividing as a double keeps the milliseconds: 1500 becomes 1.5.
    auto seconds = [](qint64 ms) { return double(ms) / 1000.0; };
    QJsonObject states;
    // The state's number is also its place in the array of times, so the states must run from 0
    // without gaps. The name becomes the key, and two states of the same name would leave only the
    // later time.
    for (int s = 0; s < LineStateCount; ++s)
        states.insert(lineStateName(LineState(s)), seconds(t.ms[size_t(s)]));
    QJsonArray stops;
    for (const LineStop& s : t.stops)
        stops.append(QJsonObject{{QStringLiteral("begin"), isoLocalTime(s.beginMs)},
                                 {QStringLiteral("lostS"), seconds(s.lostMs)},
                                 {QStringLiteral("reason"), s.reason}});
    QJsonObject o{
        {QStringLiteral("machine"), machine},
        {QStringLiteral("schema"), JsonSchema},
        {QStringLiteral("shift"), t.period.name},
        {QStringLiteral("day"), t.period.day.toString(Qt::ISODate)},
        {QStringLiteral("begin"), isoLocalTime(t.period.beginMs)},
        {QStringLiteral("end"), isoLocalTime(t.period.endMs)},
        {QStringLiteral("seenFrom"), isoLocalTime(t.fromMs)},
        {QStringLiteral("seenTo"), isoLocalTime(t.toMs)},
        {QStringLiteral("final"), u.final},
        {QStringLiteral("plannedS"), seconds(f.plannedMs)},
        {QStringLiteral("runS"), seconds(f.runMs)},
        {QStringLiteral("stopS"), seconds(f.stopMs)},
        {QStringLiteral("states"), states},
        {QStringLiteral("fillsAuto"), t.autoFills},
        {QStringLiteral("fillsManual"), t.manualFills},
        {QStringLiteral("fillsAborted"), t.abortedFills},
        {QStringLiteral("judged"), t.judged},
        {QStringLiteral("good"), t.good},
        {QStringLiteral("idealCycleS"), f.idealCycleMs ? QJsonValue(seconds(*f.idealCycleMs)) : QJsonValue()},
        {QStringLiteral("idealCycleLearned"), u.cycleLearned},
        {QStringLiteral("availability"), factor(f.availability)},
        {QStringLiteral("performance"), factor(f.performance)},
        {QStringLiteral("quality"), factor(f.quality)},
        {QStringLiteral("oee"), factor(f.oee)},
        {QStringLiteral("notGiven"), QJsonArray::fromStringList(f.missing)},
        {QStringLiteral("stopCount"), f.stops},
        {QStringLiteral("mtbfS"), f.mtbfMs ? QJsonValue(seconds(*f.mtbfMs)) : QJsonValue()},
        {QStringLiteral("mttrS"), f.mttrMs ? QJsonValue(seconds(*f.mttrMs)) : QJsonValue()},
        {QStringLiteral("stops"), stops}};
    // Without a product these keys are missing, not null. The product is dereferenced only inside
    // this block.
    if (product) {
        o.insert(QStringLiteral("packages"), t.packages);
        o.insert(QStringLiteral("belowT1"), t.belowT1);
        o.insert(QStringLiteral("belowT2"), t.belowT2);
        o.insert(QStringLiteral("aboveUpper"), t.aboveUpper);
        o.insert(QStringLiteral("giveAwayKg"), shiftGiveAwayKg(t, *product));
        // Money needs a price above zero. With one, the amount is told even when it is 0, where a
        // lot leaves a zero amount out; 2.5 kg at 4 per kg gives 10.
        if (product->pricePerKg > 0) {
            o.insert(QStringLiteral("giveAwayMoney"), shiftGiveAwayKg(t, *product) * product->pricePerKg);
            if (!product->currency.isEmpty())
                o.insert(QStringLiteral("currency"), product->currency);
        }
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace ambrel
