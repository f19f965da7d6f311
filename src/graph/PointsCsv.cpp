#include "PointsCsv.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ambrel {

namespace {

// Walks a step series along rising point numbers.
class StepCursor {
public:
    StepCursor(const StepSeries& s, double x0, double x1) : m_steps(s.inView(x0, x1)) {}
    QByteArray at(double x)
    {
        while (m_next < m_steps.size() && m_steps[m_next].x <= x)
            ++m_next;
        if (m_next == 0)
            return {};
        const double v = m_steps[m_next - 1].value;
        return v == std::floor(v) ? QByteArray::number(qint64(v)) : QByteArray::number(v, 'g', 15);
    }

private:
    std::vector<StepSeries::Step> m_steps;
    size_t m_next = 0;
};

} // namespace

bool writePointsCsv(const WeightSeries& series, qint64 from, qint64 to, const StepSeries& tare,
                    const StepSeries& limit, const std::function<bool(const QByteArray&)>& write)
{
    from = std::clamp<qint64>(from, 0, series.count());
    to = std::clamp<qint64>(to, from, series.count());
    const double x0 = series.firstX() + double(from), x1 = series.firstX() + double(to);
    StepCursor tares(tare, x0, x1), limits(limit, x0, x1);
    QByteArray out = "X,TIME,NET WEIGHT,TARE,WEIGHT LIMIT\r\n";
    // The clock's text is made once a second of frames; the milliseconds by hand.
    qint64 second = std::numeric_limits<qint64>::min();
    QByteArray secondText;
    for (qint64 i = from; i < to; ++i) {
        const double x = series.firstX() + double(i);
        const double y = series.y(i);
        const qint64 ms = series.timeMs(i);
        out += QByteArray::number(qint64(x));
        out += ',';
        if (ms > 0) {
            const qint64 s = ms / 1000;
            if (s != second) {
                second = s;
                secondText = QDateTime::fromMSecsSinceEpoch(s * 1000)
                                 .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                                 .toLatin1();
            }
            char millis[5];
            std::snprintf(millis, sizeof millis, ".%03d", int(ms % 1000));
            out += secondText;
            out += millis;
        }
        out += ',';
        out += y == std::floor(y) ? QByteArray::number(qint64(y)) : QByteArray::number(y, 'g', 15);
        out += ',';
        out += tares.at(x);
        out += ',';
        out += limits.at(x);
        out += "\r\n";
        if (out.size() >= (1 << 20)) {
            if (!write(out))
                return false;
            out.clear();
        }
    }
    return write(out);
}

} // namespace ambrel
