#pragma once
// Parlavo's preferences: the QSettings store of organisation and application "Parlavo"
// (~/.config/Parlavo/Parlavo.conf). storePreference writes a value through to the file at once, so
// that a write that fails (a full or failing disk) is noticed where the user made the change: QSettings
// replaces the file atomically, so the file keeps its earlier contents, and the value in memory is put
// back to match it. Main thread only.

#include <QSettings>
#include <QString>
#include <QVariant>

#include <stdexcept>

namespace parlavo {

// A preference that could not be saved; what() names the file and says what to check.
class PreferenceWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QSettings preferences();

// Stores `value` under `key` and writes the preferences file. Throws PreferenceWriteError when the file
// cannot be written; the preference then keeps its earlier value, in the file and in memory.
void storePreference(const QString& key, const QVariant& value);

}  // namespace parlavo
