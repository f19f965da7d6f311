#pragma once

#include <QImage>
#include <QString>

namespace ambrel {

// Writes the image as a Windows bitmap, replacing a file of that name.
// Throws IoError with the reason when it cannot.
void saveBitmap(const QImage& image, const QString& fileName);

} // namespace ambrel
