#pragma once

#include "Lot.h"
#include "settings/IniFile.h"

#include <optional>

namespace ambrel {

// The product in Settings.ini, section [Lots]: absent until a user defines
// one, so that everyone else finds the file as before. A product removed
// again is kept as Nominal=0.
// A bad value takes its key's design value, and is named in `problems`.
std::optional<Product> readProduct(const IniFile& ini, QStringList* problems = nullptr);
void writeProduct(IniFile& ini, const std::optional<Product>& product);

} // namespace ambrel
