/*
 * Keeps the lots under way in a text file, one record a line, and reads them back. rewrite()
 * writes the whole file from text(): a title, each closed lot with its product, fills and reason,
 * then the current product and its open fills. append() adds a single fill line, so it needs a
 * file that rewrite() has already begun. read() goes through the lines in that order, gathering
 * fills until a "closed" line makes them a lot; what is left over is the lot under way. Lines it
 * cannot use are noted, and reading goes on.
 */
#include "LotJournal.h"

#include "base/Errors.h"
#include "platform/OutputFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>

namespace ambrel {

namespace {

// read() compares the first line with this text, so a change here makes journals already on the
// disk report a damaged first line.
const QByteArray Title = "Ambrel lots under way 1";

QByteArray productJson(const Product& p)
{
    QJsonObject o;
    o.insert(QLatin1String("name"), p.name);
    o.insert(QLatin1String("nominal"), p.nominal);
    o.insert(QLatin1String("byVolume"), p.byVolume);
    o.insert(QLatin1String("density"), p.density);
    o.insert(QLatin1String("pricePerKg"), p.pricePerKg);
    if (!p.currency.isEmpty())
        o.insert(QLatin1String("currency"), p.currency);
    o.insert(QLatin1String("upperLimit"), p.upperLimit);
    o.insert(QLatin1String("rule"), p.rule == Product::LotRule::Count ? "count" : "hour");
    o.insert(QLatin1String("lotSize"), p.lotSize);
    o.insert(QLatin1String("subgroup"), p.subgroup);
    o.insert(QLatin1String("linkDownAlarmS"), p.linkDownAlarmS);
    o.insert(QLatin1String("noFillAlarmMin"), p.noFillAlarmMin);
    o.insert(QLatin1String("rules"), ruleSetName(p.rules));
    o.insert(QLatin1String("limitsCentre"), p.limits.centre);
    o.insert(QLatin1String("limitsSigma"), p.limits.sigma);
    // JSON numbers are doubles here; they hold whole numbers exactly up to 2^53, far more than a
    // time in milliseconds needs.
    o.insert(QLatin1String("limitsLearned"), double(p.limits.learnedMs));
    o.insert(QLatin1String("limitsFrom"), p.limits.from);
    o.insert(QLatin1String("learnFrom"), p.learnFrom);
    // Compact, because the journal is read by lines: a line break inside a name is escaped by
    // JSON, so the product stays on one line.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<Product> parseProduct(const QByteArray& json)
{
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    // The one field that must be there. Text that is not JSON ends here too, since it gives an
    // empty object. Other missing fields take defaults, such as density 1 and subgroup 1.
    if (!o.value(QLatin1String("nominal")).isDouble())
        return std::nullopt;
    Product p;
    p.name = o.value(QLatin1String("name")).toString();
    p.nominal = o.value(QLatin1String("nominal")).toDouble();
    p.byVolume = o.value(QLatin1String("byVolume")).toBool();
    p.density = o.value(QLatin1String("density")).toDouble(1);
    p.pricePerKg = o.value(QLatin1String("pricePerKg")).toDouble();
    if (const QString c = o.value(QLatin1String("currency")).toString(); isCurrencyCode(c))
        p.currency = c;
    p.upperLimit = o.value(QLatin1String("upperLimit")).toDouble();
    // Anything but "count" is read as the hour rule, a missing value included.
    p.rule = o.value(QLatin1String("rule")).toString() == QLatin1String("count") ? Product::LotRule::Count
                                                                                 : Product::LotRule::Hour;
    p.lotSize = o.value(QLatin1String("lotSize")).toInt(10000);
    p.subgroup = o.value(QLatin1String("subgroup")).toInt(1);
    p.linkDownAlarmS = o.value(QLatin1String("linkDownAlarmS")).toInt(60);
    p.noFillAlarmMin = o.value(QLatin1String("noFillAlarmMin")).toInt(10);
    parseRuleSet(o.value(QLatin1String("rules")).toString(), p.rules);
    p.limits.centre = o.value(QLatin1String("limitsCentre")).toDouble();
    p.limits.sigma = o.value(QLatin1String("limitsSigma")).toDouble();
    p.limits.learnedMs = qint64(o.value(QLatin1String("limitsLearned")).toDouble());
    p.limits.from = o.value(QLatin1String("limitsFrom")).toInt();
    p.learnFrom = o.value(QLatin1String("learnFrom")).toInt();
    return p;
}

} // namespace

QString LotJournal::fileName(const QString& folder, const QString& machine)
{
    return QDir(outputFolderPath(folder))
        .filePath(machine.isEmpty() ? QStringLiteral("lots-under-way.txt")
                                    : QStringLiteral("lots-under-way-%1.txt").arg(machine));
}

QByteArray LotJournal::fillLine(const FillRecord& r)
{
    QByteArray line = "fill";
    // The order of these twelve numbers is the file format: parseFill() reads them by position, so
    // a value added or moved here must be added or moved there, with its count of parts.
    for (const qint64 v :
         {r.container, r.startMs, r.endMs, r.duration, qint64(r.kind), qint64(r.outcome), qint64(r.target),
          r.netAtStop, r.settledNet, r.fillingMs, r.longestGapMs, qint64(r.flags)})
        line += ' ' + QByteArray::number(v);
    return line + '\n';
}

std::optional<FillRecord> LotJournal::parseFill(const QByteArray& line)
{
    const QList<QByteArray> parts = line.trimmed().split(' ');
    // The word "fill" and twelve numbers. A doubled space makes an empty part and so a fourteenth,
    // and the line is refused.
    if (parts.size() != 13 || parts[0] != "fill")
        return std::nullopt;
    qint64 v[12];
    for (int i = 0; i < 12; ++i) {
        bool ok = false;
        v[i] = parts[i + 1].toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    // Checked before the casts below, which would cut a value that is too large: flags of 256
    // would become 0 in a byte and pass for a fill without flags.
    if (v[4] < 0 || v[4] > 1 || v[5] < 0 || v[5] > 3 || v[6] < INT32_MIN || v[6] > INT32_MAX || v[11] < 0 ||
        v[11] > 255)
        return std::nullopt;
    FillRecord r;
    r.container = v[0];
    r.startMs = v[1];
    r.endMs = v[2];
    r.duration = v[3];
    r.kind = FillKind(v[4]);
    r.outcome = FillOutcome(v[5]);
    r.target = qint32(v[6]);
    r.netAtStop = v[7];
    r.settledNet = v[8];
    r.fillingMs = v[9];
    r.longestGapMs = v[10];
    r.flags = quint8(v[11]);
    return r;
}

QByteArray LotJournal::text(const Product& product, const std::vector<Block>& closed,
                            const std::vector<FillRecord>& open)
{
    QByteArray out = Title + '\n';
    for (const Block& b : closed) {
        // Each lot carries its own product line, as the product or its limits may differ from one
        // lot to the next.
        out += "product " + productJson(b.product) + '\n';
        for (const FillRecord& r : b.fills)
            out += fillLine(r);
        out += "closed " + b.closedBy.toUtf8() + '\n';
    }
    out += "product " + productJson(product) + '\n';
    for (const FillRecord& r : open)
        out += fillLine(r);
    return out;
}

LotJournal::Contents LotJournal::read(const QString& fileName)
{
    Contents c;
    // exists() follows links and is false for one that points nowhere. Such a link goes on to the
    // open below instead of counting as no journal.
    if (!QFile::exists(fileName) && !QFileInfo(fileName).isSymLink())
        return c;
    bool created = false;
    const File handle = File::open(fileName, File::Access::Read, File::From::Start, &created);
    QFile file;
    // QFile borrows the handle for its line reading; `handle` keeps ownership, and as it is
    // declared first it outlives `file`.
    file.open(handle.handle(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    int number = 0;
    qint64 read = 0;
    while (!file.atEnd()) {
        // A lot of 10,000 fills is under a megabyte; a line is short.
        const QByteArray line = file.readLine(4096);
        ++number;
        // More than the lots a journal keeps: read no further than that.
        if ((read += line.size()) > MostBytes) {
            c.damaged << QStringLiteral("line %1 on: the file is larger than any journal of lots under way "
                                        "(%2 MB), not read")
                             .arg(number)
                             .arg(MostBytes >> 20);
            break;
        }
        auto damaged = [&](const char* why) {
            c.damaged << QStringLiteral("line %1: %2").arg(number).arg(QLatin1String(why));
        };
        // The line end shows that the line was written whole. Without this check a fill cut in its
        // last number would still have thirteen parts: flags of 128 cut to 12 would be read as 12.
        if (!line.endsWith('\n')) {
            damaged("cut short");
            if (line.size() == 4095)
                while (!file.atEnd() && !file.readLine(4096).endsWith('\n')) {
                }
            continue;
        }
        if (number == 1) {
            if (line.trimmed() != Title)
                damaged("not a journal of lots under way");
        } else if (line.startsWith("product ")) {
            // A product that cannot be read leaves this empty, so that a lot closed after it is
            // not booked under the product before.
            c.product = parseProduct(line.mid(8).trimmed());
            if (!c.product)
                damaged("the product cannot be read");
        } else if (line.startsWith("closed ")) {
            // The exchange empties the open fills as it hands them over, so the next lot starts
            // with none.
            if (c.product)
                c.closed.push_back(
                    {*c.product, std::exchange(c.open, {}), QString::fromUtf8(line.mid(7).trimmed())});
            else {
                damaged("a lot of a product that cannot be read");
                // The fills go with their lot; kept, they would run into the next one.
                c.open.clear();
            }
        } else if (const std::optional<FillRecord> r = parseFill(line)) {
            c.open.push_back(*r);
        } else {
            damaged("not a fill");
        }
    }
    return c;
}

void LotJournal::append(const FillRecord& record)
{
    bool created = false;
    qint64 size = 0;
    File file = File::open(m_fileName, File::Access::Write, File::From::End, &created, &size);
    // An empty file has no title and no product line, and a fill added to it could not be given to
    // a product when read back.
    if (size == 0)
        throw IoError(QStringLiteral("Cannot write \"%1\": its beginning is missing").arg(m_fileName));
    const QByteArray line = fillLine(record);
    if (const int error = file.appendWhole(line, size))
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(m_fileName, systemError(error)));
    // Told after the write has succeeded, with the same bytes that went to the file and the size
    // before them.
    if (m_witness)
        m_witness->wrote(m_fileName, size, line, WriteWitness::Kind::Record);
}

void LotJournal::rewrite(const Product& product, const std::vector<Block>& closed,
                         const std::vector<FillRecord>& open)
{
    if (closed.empty() && open.empty()) {
        if (const int error = removeFile(m_fileName)) {
            // A file that is already gone is the wanted state, so it is no error; the witness is
            // not told, as nothing was removed.
            if (error != ENOENT)
                throw IoError(QStringLiteral("Cannot remove \"%1\": %2").arg(m_fileName, systemError(error)));
            return;
        }
        if (m_witness)
            m_witness->removed(m_fileName);
        return;
    }
    const QByteArray content = text(product, closed, open);
    replaceFileWhole(m_fileName, content);
    if (m_witness)
        m_witness->replaced(m_fileName, content);
}

} // namespace ambrel
