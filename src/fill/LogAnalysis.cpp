#include "LogAnalysis.h"

#include "log/LogRows.h"

#include <QDateTime>
#include <QFile>

namespace ambrel {

namespace {

[[noreturn]] void fail(const QString& file, qint64 line, const QString& why)
{
    throw AppError(QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(why));
}

// Whole decimal number with an optional minus sign, the whole cell.
bool number(const char* b, const char* e, qint64& v)
{
    bool negative = false;
    if (b < e && *b == '-') {
        negative = true;
        ++b;
    }
    if (b == e || e - b > 18)
        return false;
    qint64 n = 0;
    for (; b < e; ++b) {
        if (*b < '0' || *b > '9')
            return false;
        n = n * 10 + (*b - '0');
    }
    v = negative ? -n : n;
    return true;
}

// "yyyy?mm?dd hh?nn?ss.zzz", any one-character separators: the local wall
// clock as milliseconds counted like UTC (differences are real, except across
// a change of the clock).
bool wallTime(const char* b, const char* e, qint64& ms)
{
    if (e - b != 23)
        return false;
    auto digits = [&](int at, int n, int& v) {
        v = 0;
        for (int i = at; i < at + n; ++i) {
            if (b[i] < '0' || b[i] > '9')
                return false;
            v = v * 10 + (b[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s, z;
    if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) ||
        !digits(14, 2, mi) || !digits(17, 2, s) || !digits(20, 3, z) || b[19] != '.')
        return false;
    const QDate date(y, mo, d);
    if (!date.isValid() || h > 23 || mi > 59 || s > 59)
        return false;
    ms = (date.toJulianDay() - 2440588) * 86400000LL + ((h * 60LL + mi) * 60 + s) * 1000 + z;
    return true;
}

qint32 fillStatusCode(const char* b, const char* e)
{
    const QLatin1StringView t(b, e - b);
    for (qint32 code = 0; code <= 4; ++code)
        if (t == fillStatusText(code))
            return code;
    return -1;  // "N/A": a code the log does not name
}

// The wall-clock times of a record, as the computer's clock (ms since the epoch).
FillRecord onComputerClock(FillRecord r)
{
    auto toEpoch = [](qint64 wallMs) {
        const QDateTime wall = QDateTime::fromMSecsSinceEpoch(wallMs, Qt::UTC);
        return QDateTime(wall.date(), wall.time(), Qt::LocalTime).toMSecsSinceEpoch();
    };
    r.startMs = toEpoch(r.startMs);
    r.endMs = toEpoch(r.endMs);
    return r;
}

} // namespace

std::vector<FillRecord> fillsInLog(const QByteArray& content, const QString& fileName)
{
    std::vector<FillRecord> out;
    const char* p = content.constData();
    const char* const end = p + content.size();
    QByteArray header;
    for (const QString& c : LogModel::captions())
        header += (header.isEmpty() ? "" : ",") + c.toLatin1();

    FillTracker tracker;
    DeviceStatus s;
    qint64 lineNo = 0, lastMs = 0;
    while (p < end) {
        ++lineNo;
        const char* eol = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* lineEnd = eol ? eol : end;
        const char* next = eol ? eol + 1 : end;
        if (lineEnd > p && lineEnd[-1] == '\r')
            --lineEnd;
        if (lineNo == 1) {
            if (QByteArrayView(p, lineEnd - p) != header)
                fail(fileName, 1, QStringLiteral("not a log of this program: the first line is not \"%1\"")
                                      .arg(QString::fromLatin1(header)));
            p = next;
            continue;
        }
        if (lineEnd == p && next == end)
            break;  // the line end of the last row
        const char* cell[11];
        int n = 0;
        cell[n++] = p;
        for (const char* q = p; q < lineEnd; ++q)
            if (*q == ',') {
                if (n == 10)
                    fail(fileName, lineNo, QStringLiteral("more than 10 cells"));
                cell[n++] = q + 1;
            }
        if (n != 10)
            fail(fileName, lineNo, QStringLiteral("%1 cells, not 10").arg(n));
        cell[10] = lineEnd + 1;
        auto cellEnd = [&](int i) { return cell[i + 1] - 1; };
        qint64 ms, container, weight, tared, tare, limit, duration;
        if (!wallTime(cell[0], cellEnd(0), ms))
            fail(fileName, lineNo, QStringLiteral("TIME is not a time"));
        if (!number(cell[1], cellEnd(1), container) || !number(cell[2], cellEnd(2), weight) ||
            !number(cell[3], cellEnd(3), tared) || !number(cell[4], cellEnd(4), tare) ||
            !number(cell[5], cellEnd(5), limit) || !number(cell[8], cellEnd(8), duration))
            fail(fileName, lineNo, QStringLiteral("a number column holds something else"));
        if (tared != weight - tare)
            fail(fileName, lineNo, QStringLiteral("WEIGHT TARED is not WEIGHT minus TARE"));
        const QLatin1StringView action(cell[6], cellEnd(6) - cell[6]);
        s.ContainerNumber = container;
        s.Weight = qint32(weight);
        s.Tare = qint32(tare);
        s.WeightLimit = qint32(limit);
        s.Duration = duration;
        s.FillStatus = fillStatusCode(cell[7], cellEnd(7));
        s.AutoFillAborted = action == QLatin1StringView("Auto fill aborted");
        s.ManualFill = action == QLatin1StringView("Manual fill");
        s.AutoFill = action == QLatin1StringView("Auto fill");
        for (FillRecord& r : tracker.feed(s, ms))
            out.push_back(onComputerClock(r));
        lastMs = ms;
        p = next;
    }
    if (lineNo == 0)
        fail(fileName, 1, QStringLiteral("empty, not a log of this program"));
    for (FillRecord& r : tracker.linkEnded(lastMs))
        out.push_back(onComputerClock(r));
    return out;
}

std::vector<FillRecord> fillsInLogs(const QStringList& fileNames)
{
    std::vector<FillRecord> out;
    for (const QString& name : fileNames) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly))
            throw AppError(QStringLiteral("%1: %2").arg(name, f.errorString()));
        const std::vector<FillRecord> fills = fillsInLog(f.readAll(), name);
        out.insert(out.end(), fills.begin(), fills.end());
    }
    return out;
}

} // namespace ambrel
