#include "AxisTicks.h"

#include "base/RoundStep.h"

#include <cmath>

namespace ambrel {

std::vector<double> niceTicks(double min, double max, int maxTicks, double minStep)
{
    std::vector<double> ticks;
    if (!(max > min) || maxTicks < 1 || !std::isfinite(min) || !std::isfinite(max))
        return ticks;
    // minStep is itself 1, 2 or 5 times a power of ten, so the rounding below keeps it.
    const double rough = std::max((max - min) / maxTicks, minStep);
    const double step = roundStep(rough);
    const double first = std::ceil(min / step) * step;
    for (double t = first; t <= max + step * 1e-9; t += step)
        ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
    return ticks;
}

QString tickLabel(double v)
{
    if (v == std::floor(v) && std::abs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v, 'g', 10);
}

} // namespace ambrel
