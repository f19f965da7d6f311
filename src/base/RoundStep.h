#pragma once

#include <cmath>

namespace ambrel {

// The smallest step of 1, 2 or 5 times a power of ten that is at least `rough`
// (rough > 0): the steps of axis ticks and histogram bars.
inline double roundStep(double rough)
{
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * magnitude >= rough)
            return m * magnitude;
    return 10.0 * magnitude;
}

} // namespace ambrel
