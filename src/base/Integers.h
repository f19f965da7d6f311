#pragma once

#include <QString>

namespace ambrel {

// Decimal digits with an optional sign, in the 32-bit range.
bool parseInt32(const QString& text, qint32& value);

} // namespace ambrel
