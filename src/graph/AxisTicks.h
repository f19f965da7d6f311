#pragma once

#include <QString>
#include <vector>

namespace ambrel {

// Round tick values (1, 2 or 5 times a power of ten apart, never less than
// minStep) covering [min, max] with at most about maxTicks of them.
std::vector<double> niceTicks(double min, double max, int maxTicks, double minStep = 0);

// A tick's value as the axis writes it: whole numbers whole, however many
// digits; others to ten significant digits.
QString tickLabel(double v);

} // namespace ambrel
