#include "WeightSeries.h"

namespace ambrel {

void WeightSeries::append(double y)
{
    if (isEmpty())
        m_xOffset = 1 - m_end;  // numbering starts at 1 on an empty series
    const qint64 i = m_end++;
    m_values.at(i) = y;
    for (int k = 0; k < Levels; ++k) {
        const int shift = FanBits * (k + 1);
        Range& r = m_levels[k].at(i >> shift);
        if ((i & ((qint64(1) << shift) - 1)) == 0 || i == m_begin)
            r = Range{};
        r.add(y);
    }
}

void WeightSeries::dropFirst()
{
    if (isEmpty())
        return;
    ++m_begin;
    m_values.releaseBefore(m_begin);
    for (int k = 0; k < Levels; ++k)
        m_levels[k].releaseBefore(m_begin >> (FanBits * (k + 1)));
}

void WeightSeries::clear()
{
    m_values.clear();
    for (auto& lv : m_levels)
        lv.clear();
    m_begin = m_end = 0;
    m_xOffset = 1;
}

Range WeightSeries::range(qint64 from, qint64 to) const
{
    Range r;
    qint64 a = m_begin + std::max<qint64>(0, from);
    const qint64 b = m_begin + std::min(to, count());
    while (a < b) {
        // The largest complete block that starts at a and ends by b.
        int level = 0;
        while (level < Levels) {
            const qint64 size = qint64(1) << (FanBits * (level + 1));
            if ((a & (size - 1)) != 0 || a + size > b)
                break;
            ++level;
        }
        if (level == 0) {
            r.add(m_values.at(a));
            ++a;
        } else {
            const int shift = FanBits * level;
            r.add(m_levels[level - 1].at(a >> shift));
            a += qint64(1) << shift;
        }
    }
    return r;
}

std::vector<ColumnSpan> WeightSeries::columns(int columns) const
{
    std::vector<ColumnSpan> out;
    const qint64 n = count();
    if (columns <= 0 || n == 0)
        return out;
    out.reserve(size_t(std::min<qint64>(columns, n)));
    for (int c = 0; c < columns; ++c) {
        // First point of column c: the smallest i with i * columns >= c * n.
        const qint64 from = (qint64(c) * n + columns - 1) / columns;
        const qint64 to = ((qint64(c) + 1) * n + columns - 1) / columns;
        if (to <= from)
            continue;
        ColumnSpan s;
        s.column = c;
        s.first = y(from);
        s.last = y(to - 1);
        s.range = range(from, to);
        out.push_back(s);
    }
    return out;
}

size_t WeightSeries::bytes() const
{
    size_t total = m_values.bytes();
    for (const auto& lv : m_levels)
        total += lv.bytes();
    return total;
}

} // namespace ambrel
