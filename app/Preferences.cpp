#include "app/Preferences.h"

namespace parlavo {

QSettings preferences() { return QSettings("Parlavo", "Parlavo"); }

void storePreference(const QString& key, const QVariant& value) {
  QSettings settings = preferences();
  const QVariant earlier = settings.value(key);
  settings.setValue(key, value);
  settings.sync();
  if (settings.status() == QSettings::NoError) return;
  // Later reads must not show a value the file does not hold.
  if (earlier.isValid()) settings.setValue(key, earlier);
  else settings.remove(key);
  throw PreferenceWriteError("Could not save the setting to " + settings.fileName().toStdString() +
                             ": the file cannot be written (is the disk full or failing?). Nothing was changed.");
}

}  // namespace parlavo
