#pragma once

#include <QIODevice>
#include <QImage>
#include <QString>
#include <functional>

namespace ambrel {

// Writes a file into the output folder through `fill`, which returns an
// empty text or what went wrong; a file of that name is replaced, a link or
// a FIFO planted under it is refused. On failure the partial file is
// removed and IoError is thrown with the reason.
void writeOutputFile(const QString& fileName, const std::function<QString(QIODevice&)>& fill);

// Writes the image as a Windows bitmap ("BMP") or in another format Qt
// writes ("PNG"), replacing a file of that name. Throws IoError with the
// reason when it cannot.
void saveImage(const QImage& image, const QString& fileName, const char* format);
inline void saveBitmap(const QImage& image, const QString& fileName) { saveImage(image, fileName, "BMP"); }

} // namespace ambrel
