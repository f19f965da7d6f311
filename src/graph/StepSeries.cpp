#include "StepSeries.h"

#include <algorithm>

namespace ambrel {

void StepSeries::add(double x, double value)
{
    if (changes() > 0 && m_steps.back().value == value)
        return;
    m_steps.push_back({x, value});
}

qsizetype StepSeries::inForceAt(double x) const
{
    const auto begin = m_steps.begin() + qsizetype(m_front);
    const auto after =
        std::upper_bound(begin, m_steps.end(), x, [](double at, const Step& s) { return at < s.x; });
    return qsizetype(after - begin) - 1;
}

qsizetype StepSeries::inForceFrom(double x, qsizetype from) const
{
    // Galloping: the next column's start lies a few changes on, not anywhere.
    qsizetype lo = from, stride = 1, hi = from + 1;
    while (hi < changes() && step(hi).x <= x) {
        lo = hi;
        stride *= 2;
        hi = lo + stride;
    }
    hi = std::min(hi, changes());
    while (hi - lo > 1) {
        const qsizetype mid = lo + (hi - lo) / 2;
        (step(mid).x <= x ? lo : hi) = mid;
    }
    return lo;
}

void StepSeries::dropBefore(double x)
{
    // Called for every point: mostly nothing to drop, known without a search.
    if (changes() < 2 || step(1).x > x)
        return;
    const qsizetype keep = inForceAt(x);
    if (keep > 0)
        m_front += size_t(keep);
    if (m_front > 4096 && m_front > m_steps.size() / 2) {
        m_steps.erase(m_steps.begin(), m_steps.begin() + qsizetype(m_front));
        m_firstId += qint64(m_front);
        m_front = 0;
    }
}

std::vector<StepSeries::Step> StepSeries::inView(double x0, double x1) const
{
    std::vector<Step> out;
    qsizetype i = inForceAt(x0);
    if (i >= 0)
        out.push_back({x0, step(i).value});
    for (++i; i < changes() && step(i).x <= x1; ++i)
        out.push_back(step(i));
    return out;
}

Range StepSeries::range(double x0, double x1) const
{
    Range r;
    qsizetype i = std::max<qsizetype>(0, inForceAt(x0));
    for (; i < changes() && step(i).x <= x1; ++i)
        r.add(step(i).value);
    return r;
}

void StepSeries::layColumns(const WeightSeries& series, const ColumnLayout& l,
                            const std::vector<qint64>& bounds) const
{
    m_dense = !isEmpty() && l.dense && bounds.size() == size_t(l.count) + 1;
    const size_t count = m_dense ? size_t(l.count) : 0;
    if (m_cache.size() != count || m_cacheFirst != l.first || m_cacheGeneration != m_generation) {
        m_cache.assign(count, CachedColumn{});
        m_bounds.assign(count + 1, -1);
        m_cacheFirst = l.first;
        m_cacheGeneration = m_generation;
        m_allMoved = true;
        m_moved.clear();
        m_shown = Range{};
    }
    if (!m_dense)
        return;
    bool refit = false;
    // The bounds as point numbers; a column is looked at when one of its own moved.
    const qint64 base = qint64(series.firstX());
    m_bounds.resize(count + 1, -1);
    qsizetype hint = -1; // a step in force before the column
    for (size_t c = 0; c < count; ++c) {
        // Eight bounds at a time where none moved: the usual case, and quick.
        while (c + 9 <= count) {
            qint64 moved = 0;
            for (size_t j = 0; j < 9; ++j)
                moved |= m_bounds[c + j] ^ (base + bounds[c + j]);
            if (moved)
                break;
            c += 8;
        }
        if (c >= count)
            break;
        if (m_bounds[c] == base + bounds[c] && m_bounds[c + 1] == base + bounds[c + 1])
            continue;
        // The column's first and last point now and at the last call (-1: none).
        auto ends = [](qint64 a, qint64 b) {
            return b > a ? std::pair(double(a), double(b - 1)) : std::pair(-1.0, -1.0);
        };
        const auto [xa, xb] = ends(base + bounds[c], base + bounds[c + 1]);
        const auto [wasA, wasB] = ends(m_bounds[c], m_bounds[c + 1]);
        if (wasA == xa && wasB == xb)
            continue; // the same points (or none), the same figures
        CachedColumn& k = m_cache[c];
        // Search on from the steps in force before: the column moved on by a
        // few points, past a change or none.
        if (k.lastStep >= 0 && xa >= wasA)
            hint = std::max(hint, stepIndex(k.firstStep));
        else if (c > 0 && m_cache[c - 1].lastStep >= 0)
            hint = std::max(hint, stepIndex(m_cache[c - 1].lastStep));
        const bool movedOn = xa >= wasA && xb >= wasB;
        if (movedOn && xa >= 0 && xa < k.firstEnds && xb < k.lastEnds)
            continue; // short of the next changes: the same steps, the same figures
        const Range before = k.span.range;
        const bool had = k.lastStep >= 0;
        if (xa < 0) {
            k = CachedColumn{};
        } else {
            // An end short of its next change keeps its step, unsearched:
            // the steps' memory is touched only where a change was passed.
            const bool known = movedOn && k.lastStep >= 0;
            const bool keepFirst = known && xa < k.firstEnds, keepLast = known && xb < k.lastEnds;
            const qsizetype i0 =
                keepFirst ? (k.firstStep < 0 ? -1 : stepIndex(k.firstStep)) : inForceFrom(xa, hint);
            qsizetype i1 = i0;
            if (keepLast)
                i1 = stepIndex(k.lastStep);
            else
                i1 = inForceFrom(xb, std::max({i0, hint, known ? stepIndex(k.lastStep) : -1}));
            hint = i1;
            const qint64 id0 = i0 < 0 ? -1 : stepId(i0), id1 = i1 < 0 ? -1 : stepId(i1);
            auto nextAfter = [this](qsizetype i) {
                return i + 1 < changes() ? step(i + 1).x : std::numeric_limits<double>::quiet_NaN();
            };
            if (!keepFirst)
                k.firstEnds = nextAfter(i0);
            if (!keepLast)
                k.lastEnds = nextAfter(i1);
            // Moved past no change: the same steps, the same figures.
            if (id0 == k.firstStep && id1 == k.lastStep)
                continue;
            layColumn(k, movedOn ? i0 : -2, i1);
            k.firstStep = id0;
            k.lastStep = id1;
            k.span.column = l.first + int(c);
        }
        // A column that held the lowest or highest value shown may have let it go.
        const bool shown = k.lastStep >= 0;
        if (had && ((before.min == m_shown.min && !(shown && k.span.range.min <= before.min)) ||
                    (before.max == m_shown.max && !(shown && k.span.range.max >= before.max))))
            refit = true;
        else if (shown)
            m_shown.add(k.span.range);
        if (!m_allMoved)
            m_moved.push_back(int(c));
    }
    for (size_t c = 0; c <= count; ++c)
        m_bounds[c] = base + bounds[c];
    if (m_moved.size() > count)
        m_allMoved = true;
    if (refit || m_allMoved)
        fitRange();
}

void StepSeries::layColumn(CachedColumn& k, qsizetype i0, qsizetype i1) const
{
    // i0 is -2 when the column did not move on to the right (its figures are
    // then taken afresh), else the step in force at its first point (-1 none).
    if (i1 < 0) {
        k.span = ColumnSpan{};
        return;
    }
    const qsizetype from = std::max<qsizetype>(i0, 0);
    const qsizetype was0 = k.lastStep >= 0 ? stepIndex(std::max<qint64>(k.firstStep, 0)) : -1;
    const qsizetype was1 = k.lastStep >= 0 ? stepIndex(k.lastStep) : -1;
    k.span.first = step(from).value;
    k.span.last = step(i1).value;
    // Moved on: the steps it left and the ones it took in, unless it left
    // its lowest or highest value behind.
    if (i0 >= -1 && k.firstStep >= 0 && was0 >= 0 && from >= was0 && i1 >= was1 && from <= was1) {
        Range r = k.span.range;
        bool whole = true;
        for (qsizetype i = was0; i < from && whole; ++i)
            whole = step(i).value != r.min && step(i).value != r.max;
        if (whole) {
            for (qsizetype i = was1 + 1; i <= i1; ++i)
                r.add(step(i).value);
            k.span.range = r;
            return;
        }
    }
    k.span.range = Range{};
    for (qsizetype i = from; i <= i1; ++i)
        k.span.range.add(step(i).value);
}

void StepSeries::fitRange() const
{
    m_shown = Range{};
    for (const CachedColumn& k : m_cache)
        if (k.lastStep >= 0)
            m_shown.add(k.span.range);
}

Range StepSeries::rangeShown(const WeightSeries& series, const ColumnLayout& l) const
{
    if (l.dense)
        return m_shown;
    return l.to > l.from ? range(series.firstX() + double(l.from), series.firstX() + double(l.to - 1))
                         : Range{};
}

const std::vector<ColumnRun>& StepSeries::trace(const WeightSeries& series, const ColumnLayout& l,
                                                const Trace& t) const
{
    if (!l.dense || !m_dense) {
        m_runsKey = {};
        m_allMoved = true;
        m_runs = l.dense ? std::vector<ColumnRun>(size_t(t.width)) : traceSteps(series, l, t);
        return m_runs;
    }
    // Each column from its values, joined to the last of the column before.
    auto traceColumn = [&](size_t c) {
        const int column = m_cacheFirst + int(c);
        if (c >= m_cache.size() || column < 0 || column >= t.width)
            return;
        ColumnRun& run = m_runs[size_t(column)];
        run = ColumnRun{};
        const CachedColumn& k = m_cache[c];
        if (k.lastStep < 0)
            return;
        double top = t.yToPixel(k.span.range.max), bottom = t.yToPixel(k.span.range.min);
        if (c > 0 && m_cache[c - 1].lastStep >= 0) {
            top = std::min(top, t.yToPixel(m_cache[c - 1].span.last));
            bottom = std::max(bottom, t.yToPixel(m_cache[c - 1].span.last));
        }
        coverSpan(run, top, bottom, t.height);
    };
    const TraceKey key{t.width, t.height, m_cacheFirst, t.y0, t.yScale};
    if (key != m_runsKey || m_allMoved || m_runs.size() != size_t(t.width)) {
        m_runsKey = key;
        m_runs.assign(size_t(t.width), ColumnRun{});
        for (size_t c = 0; c < m_cache.size(); ++c)
            traceColumn(c);
    } else {
        // A column's run joins the one before: the next one is traced again too.
        for (int c : m_moved) {
            traceColumn(size_t(c));
            traceColumn(size_t(c) + 1);
        }
    }
    m_allMoved = false;
    m_moved.clear();
    return m_runs;
}

std::vector<ColumnRun> StepSeries::traceSteps(const WeightSeries& series, const ColumnLayout& l,
                                              const Trace& t) const
{
    std::vector<ColumnRun> runs(size_t(t.width));
    auto column = [&](double x) { return std::clamp(nearestPixel(t.xToPixel(x)), 0, t.width - 1); };
    // Point by point: flat from each point to the next at the value in
    // force, upright at the next point to its value.
    const std::vector<Step> steps =
        inView(series.firstX() + double(l.from), series.firstX() + double(std::max(l.from, l.to - 1)));
    size_t next = 0;
    bool known = false;
    double value = 0, x = 0;
    for (qint64 i = l.from; i < l.to; ++i) {
        const double xi = series.firstX() + double(i);
        const double before = value;
        const bool wasKnown = known;
        while (next < steps.size() && steps[next].x <= xi) {
            value = steps[next++].value;
            known = true;
        }
        if (!known)
            continue;
        const int c = column(xi);
        if (wasKnown) {
            for (int k = column(x); k < c; ++k)
                coverSpan(runs[size_t(k)], t.yToPixel(before), t.yToPixel(before), t.height);
            coverSpan(runs[size_t(c)], t.yToPixel(before), t.yToPixel(value), t.height);
        } else {
            coverSpan(runs[size_t(c)], t.yToPixel(value), t.yToPixel(value), t.height);
        }
        x = xi;
    }
    return runs;
}

} // namespace ambrel
