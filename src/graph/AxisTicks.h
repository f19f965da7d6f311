#pragma once

#include <vector>

namespace ambrel {

// Round tick values (1, 2 or 5 times a power of ten apart) covering [min, max]
// with at most about maxTicks of them.
std::vector<double> niceTicks(double min, double max, int maxTicks);

} // namespace ambrel
