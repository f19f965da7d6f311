#pragma once

#include <QFont>

namespace ambrel {

// The base font at a size in pixels (the window layouts give sizes in pixels at 96 dpi).
inline QFont pixelFont(const QFont& base, int px, bool bold = false)
{
    QFont f(base);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

} // namespace ambrel
