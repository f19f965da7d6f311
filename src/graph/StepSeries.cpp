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

std::vector<ColumnSpan> StepSeries::columns(const WeightSeries& series, const ColumnLayout& l,
                                            const std::vector<qint64>& bounds) const
{
    std::vector<ColumnSpan> out;
    if (isEmpty() || !l.dense || bounds.size() != size_t(l.count) + 1)
        return out;
    m_cache.resize(size_t(l.count));
    out.reserve(size_t(l.count));
    const double first = series.firstX();
    qint64 a = bounds[0];
    for (int c = 0; c < l.count; ++c) {
        const qint64 b = bounds[size_t(c) + 1];
        if (b <= a)
            continue;
        const double xa = first + double(a), xb = first + double(b - 1);
        a = b;
        CachedColumn& k = m_cache[size_t(c)];
        if (k.xa != xa || k.xb != xb || k.generation != m_generation) {
            k = {xa, xb, m_generation, {}, false};
            const qsizetype i0 = inForceAt(xa), i1 = inForceAt(xb);
            if (i1 >= 0) {
                k.known = true;
                k.span.first = step(std::max<qsizetype>(i0, 0)).value;
                k.span.last = step(i1).value;
                for (qsizetype i = std::max<qsizetype>(i0, 0); i <= i1; ++i)
                    k.span.range.add(step(i).value);
            }
        }
        if (k.known) {
            out.push_back(k.span);
            out.back().column = l.first + c;
        }
    }
    return out;
}

Range StepSeries::rangeShown(const WeightSeries& series, const ColumnLayout& l,
                             const std::vector<ColumnSpan>& spans) const
{
    Range r;
    if (l.dense) {
        for (const ColumnSpan& c : spans)
            r.add(c.range);
    } else if (l.to > l.from) {
        r = range(series.firstX() + double(l.from), series.firstX() + double(l.to - 1));
    }
    return r;
}

std::vector<ColumnRun> StepSeries::trace(const WeightSeries& series, const ColumnLayout& l,
                                         const std::vector<ColumnSpan>& spans, const Trace& t) const
{
    std::vector<ColumnRun> runs(size_t(t.width));
    auto column = [&](double x) { return std::clamp(nearestPixel(t.xToPixel(x)), 0, t.width - 1); };
    if (l.dense) {
        // Each column from its values, joined to the last of the column before.
        const ColumnSpan* previous = nullptr;
        for (const ColumnSpan& c : spans) {
            double top = t.yToPixel(c.range.max), bottom = t.yToPixel(c.range.min);
            if (previous && previous->column == c.column - 1) {
                top = std::min(top, t.yToPixel(previous->last));
                bottom = std::max(bottom, t.yToPixel(previous->last));
            }
            coverSpan(runs[size_t(c.column)], top, bottom, t.height);
            previous = &c;
        }
        return runs;
    }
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
