#pragma once

#include <QtGlobal>
#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

namespace ambrel {

// Values addressed by a running index, stored in fixed-size chunks so that the
// store grows without doubling and frees its front as old values are dropped.
template <typename T, int ChunkBits>
class ChunkedStore {
public:
    static constexpr qint64 ChunkSize = qint64(1) << ChunkBits;

    T& at(qint64 index) { return chunk(index)[index & (ChunkSize - 1)]; }
    const T& at(qint64 index) const
    {
        return m_chunks[size_t((index >> ChunkBits) - m_firstChunk)][index & (ChunkSize - 1)];
    }
    // Makes index writable; indexes arrive in increasing order.
    void ensure(qint64 index)
    {
        while ((index >> ChunkBits) >= m_firstChunk + qint64(m_chunks.size()))
            m_chunks.push_back(std::make_unique<T[]>(size_t(ChunkSize)));
    }
    // Frees every chunk that lies wholly before index.
    void releaseBefore(qint64 index)
    {
        while (!m_chunks.empty() && (m_firstChunk + 1) * ChunkSize <= index) {
            m_chunks.pop_front();
            ++m_firstChunk;
        }
    }
    void clear()
    {
        m_chunks.clear();
        m_firstChunk = 0;
    }

private:
    T* chunk(qint64 index)
    {
        ensure(index);
        return m_chunks[size_t((index >> ChunkBits) - m_firstChunk)].get();
    }
    std::deque<std::unique_ptr<T[]>> m_chunks;
    qint64 m_firstChunk = 0;
};

struct Range {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool empty() const { return min > max; }
    void add(double v)
    {
        min = std::min(min, v);
        max = std::max(max, v);
    }
    void add(const Range& r)
    {
        min = std::min(min, r.min);
        max = std::max(max, r.max);
    }
};

// What one pixel column of the chart draws: the first, lowest, highest and last
// value of the points that fall into it.
struct ColumnSpan {
    int column = 0;
    double first = 0;
    double last = 0;
    Range range;
};

// The net-weight series of the graph: points numbered 1, 2, 3, ... with the
// oldest dropped from the front. Besides the values it keeps min/max of blocks
// of 16, 256, 4096, ... points, so the range of any run of points costs
// O(log N) and the cost of drawing does not grow with the points held.
class WeightSeries {
public:
    static constexpr int FanBits = 4; // 16 children per block
    static constexpr int Levels = 8;  // blocks up to 16^8 points, beyond the largest maximum

    // A point, with the time of its frame (ms since the epoch; 0 unknown).
    void append(double y, qint64 timeMs = 0);
    void dropFirst();
    // Appends y and drops the oldest point once more than maxPoints are held:
    // one per call at most, so lowering the maximum trims the series gradually.
    void add(double y, qint64 maxPoints, qint64 timeMs = 0);
    void clear();

    qint64 count() const { return m_end - m_begin; }
    bool isEmpty() const { return m_end == m_begin; }
    // x of the oldest point held and of the newest (1-based numbering).
    double firstX() const { return double(m_xOffset + m_begin); }
    double lastX() const { return double(m_xOffset + m_end - 1); }
    double y(qint64 i) const { return m_values.at(m_begin + i); } // i-th held point
    qint64 timeMs(qint64 i) const { return m_times.at(m_begin + i); }
    // The first held point in [from, to) whose time is at least timeMs (times
    // rise with the points), or `to`.
    qint64 firstAtOrAfter(qint64 timeMs, qint64 from, qint64 to) const;

    // Min and max of the held points [from, to), indexes counted from the oldest.
    Range range(qint64 from, qint64 to) const;
    Range range() const { return range(0, count()); }

    // Splits the held points into `columns` runs of (nearly) equal length:
    // column c takes the points from columnStart(c) up to columnStart(c + 1).
    // Empty columns are left out.
    std::vector<ColumnSpan> columns(int columns) const { return this->columns(columns, 0, count()); }
    // The same over the held points [from, to) only.
    // `bounds`, when given, gets each column's first point and the end: the
    // columnStart() of 0 to `columns`.
    std::vector<ColumnSpan> columns(int columns, qint64 from, qint64 to,
                                    std::vector<qint64>* bounds = nullptr) const;
    // Index (from the oldest) of the first point of a column of [from, to):
    // where i * columns / (to - from) reaches the column, moved by less than
    // 1/64 of a column to a block boundary when columns hold many points.
    qint64 columnStart(int column, int columns, qint64 from, qint64 to) const;
    qint64 columnStart(int column, int columns) const { return columnStart(column, columns, 0, count()); }

private:
    // Ranges of the last columns asked for, by running index. Held values never
    // change, so a column whose bounds stay the same keeps its range; with the
    // series scrolling by a point at a time most column bounds stay put, as
    // they sit on block boundaries.
    struct CachedColumn {
        qint64 from = -1;
        qint64 to = -1;
        Range range;
    };
    mutable std::vector<CachedColumn> m_columnCache;

    ChunkedStore<double, 14> m_values;
    ChunkedStore<qint64, 14> m_times;
    ChunkedStore<Range, 8> m_levels[Levels]; // level k: blocks of 16^(k+1) points
    qint64 m_begin = 0;                      // running index of the oldest held point
    qint64 m_end = 0;                        // running index after the newest
    qint64 m_xOffset = 1;                    // x = running index + offset
};

} // namespace ambrel
