/*
 * Keeps a sliding run of weights and times, and beside them the lowest and highest value of
 * aligned blocks in several sizes. append numbers points by a running index that dropping leaves
 * unchanged, while the queries take held indexes, counted from m_begin. range answers from whole
 * blocks where it can, columnStart puts the bounds of large columns on block edges to suit it, and
 * columns caches each column's range by its running bounds.
 */
#include "WeightSeries.h"

#include <bit>

namespace ambrel {

void WeightSeries::append(double y, qint64 timeMs)
{
    if (isEmpty())
        m_xOffset = 1 - m_end; // numbering starts at 1 on an empty series
    const qint64 i = m_end++;
    m_values.at(i) = y;
    m_times.at(i) = timeMs;
    for (int k = 0; k < Levels; ++k) {
        const int shift = FanBits * (k + 1);
        Range& r = m_levels[k].at(i >> shift);
        // A block starts over at its first index, and also when the series was empty: i may then
        // fall mid-block, where points already dropped have left their values.
        if ((i & ((qint64(1) << shift) - 1)) == 0 || i == m_begin)
            r = Range{};
        r.add(y);
    }
}

void WeightSeries::add(double y, qint64 maxPoints, qint64 timeMs)
{
    append(y, timeMs);
    if (count() > maxPoints)
        dropFirst();
}

void WeightSeries::dropFirst()
{
    if (isEmpty())
        return;
    ++m_begin;
    m_values.releaseBefore(m_begin);
    m_times.releaseBefore(m_begin);
    // The block m_begin falls in is kept even when some of its points are gone; range reads the
    // remaining ones singly, since it takes a block only from its start.
    for (int k = 0; k < Levels; ++k)
        m_levels[k].releaseBefore(m_begin >> (FanBits * (k + 1)));
}

void WeightSeries::clear()
{
    m_values.clear();
    m_times.clear();
    for (auto& lv : m_levels)
        lv.clear();
    m_begin = m_end = 0;
    m_xOffset = 1;
    m_columnCache.clear(); // running indexes start again at 0
}

Range WeightSeries::range(qint64 from, qint64 to) const
{
    Range r;
    qint64 a = m_begin + std::max<qint64>(0, from);
    // Ends at m_end at the latest, so a block still being filled is not taken whole.
    const qint64 b = m_begin + std::min(to, count());
    while (a < b) {
        // The largest complete block that starts at a and ends by b.
        int level = a == 0 ? Levels : std::min(Levels, std::countr_zero(quint64(a)) / FanBits);
        while (level > 0 && a + (qint64(1) << (FanBits * level)) > b)
            --level;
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

qint64 WeightSeries::firstAtOrAfter(qint64 timeMs, qint64 from, qint64 to) const
{
    // Halves [from, to) down to the first time not before timeMs, which needs times that never
    // fall; when none is late enough the result is to.
    while (from < to) {
        const qint64 mid = from + (to - from) / 2;
        if (this->timeMs(mid) < timeMs)
            from = mid + 1;
        else
            to = mid;
    }
    return from;
}

qint64 WeightSeries::columnStart(int column, int columns, qint64 from, qint64 to) const
{
    from = std::clamp<qint64>(from, 0, count());
    to = std::clamp<qint64>(to, from, count());
    const qint64 n = to - from;
    if (column <= 0)
        return from;
    if (column >= columns)
        return to;
    // The exact start is the smallest i with i * columns >= column * n. When a
    // column holds many points, the start moves to the nearest block boundary
    // (at most 1/64 of a column away), so that whole blocks answer the query.
    const qint64 exact = from + (qint64(column) * n + columns - 1) / columns;
    const qint64 perColumn = n / columns;
    int shift = 0;
    while (shift + FanBits <= FanBits * Levels && (qint64(1) << (shift + FanBits)) * 64 <= perColumn)
        shift += FanBits;
    if (shift == 0)
        return exact;
    const qint64 block = qint64(1) << shift;
    // Blocks are aligned on the running index, so the rounding is done there and the result turned
    // back into a held index.
    const qint64 absolute = m_begin + exact;
    const qint64 snapped = (absolute + block / 2) / block * block;
    return std::clamp(snapped - m_begin, from, to);
}

std::vector<ColumnSpan> WeightSeries::columns(int columns, qint64 first, qint64 last,
                                              std::vector<qint64>* bounds) const
{
    if (bounds)
        bounds->clear();
    std::vector<ColumnSpan> out;
    first = std::clamp<qint64>(first, 0, count());
    last = std::clamp<qint64>(last, first, count());
    if (columns <= 0 || last == first)
        return out;
    out.reserve(size_t(std::min<qint64>(columns, last - first)));
    if (m_columnCache.size() != size_t(columns))
        m_columnCache.assign(size_t(columns), CachedColumn{});
    qint64 from = columnStart(0, columns, first, last);
    if (bounds) {
        bounds->reserve(size_t(columns) + 1);
        bounds->push_back(from);
    }
    for (int c = 0; c < columns; ++c) {
        const qint64 to = columnStart(c + 1, columns, first, last);
        if (bounds)
            bounds->push_back(to);
        // With fewer points than columns some starts coincide: 2 points over 4 columns give bounds
        // 0, 1, 1, 2, 2, so columns 1 and 3 get no span, though their bounds are still listed.
        if (to > from) {
            ColumnSpan s;
            s.column = c;
            s.first = y(from);
            s.last = y(to - 1);
            CachedColumn& cached = m_columnCache[size_t(c)];
            // Running indexes let a column whose bounds stay put keep its range while points drop
            // off the front, which shifts the held ones.
            if (cached.from != m_begin + from || cached.to != m_begin + to) {
                cached.from = m_begin + from;
                cached.to = m_begin + to;
                cached.range = range(from, to);
            }
            s.range = cached.range;
            out.push_back(s);
        }
        from = to;
    }
    return out;
}

} // namespace ambrel
