#pragma once
// Screenshots of the interface for the documentation: when PARLAVO_SCREENSHOTS_DIR names a folder, the
// interface tests write every state they render there as a PNG (scripts/screenshots.sh sets it).

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <cstdlib>

namespace parlavo::test {

inline void saveScreenshot(const QPixmap& pixmap, const QString& name) {
  const char* folder = std::getenv("PARLAVO_SCREENSHOTS_DIR");
  if (!folder || !*folder) return;
  QDir().mkpath(folder);
  QImage image = pixmap.toImage();
  // Opaque windows need no alpha channel; the indicator keeps its own for the shadow.
  if (!image.hasAlphaChannel() || image.pixelColor(0, 0).alpha() == 255)
    image = image.convertToFormat(QImage::Format_RGB888);
  image.save(QDir(folder).filePath(name + ".png"), "PNG", 9);
}

}  // namespace parlavo::test
