#pragma once
// Screenshots of the interface for the documentation: when PARLAVO_SCREENSHOTS_DIR names a folder, the
// interface tests write every state they render there as a PNG (scripts/screenshots.sh sets it).

#include <QDir>
#include <QPixmap>
#include <QString>

#include <cstdlib>

namespace parlavo::test {

inline void saveScreenshot(const QPixmap& pixmap, const QString& name) {
  const char* folder = std::getenv("PARLAVO_SCREENSHOTS_DIR");
  if (!folder || !*folder) return;
  QDir().mkpath(folder);
  pixmap.save(QDir(folder).filePath(name + ".png"), "PNG", 9);
}

}  // namespace parlavo::test
