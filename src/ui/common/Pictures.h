#pragma once

#include <QPixmap>

namespace ambrel {

// The two small decorative pictures of the settings strip, drawn here so the
// program ships no image files.
QPixmap settingsPicture(qreal devicePixelRatio); // 26 x 26: a cog wheel
QPixmap logPicture(qreal devicePixelRatio);      // 23 x 26: a page of lines

} // namespace ambrel
