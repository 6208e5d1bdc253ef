#pragma once
// TriggerKeyPicker is the key cap that shows the dictation key and lets the user choose another one by
// pressing it. A click starts listening through a key source of its own (so any key the gesture
// monitor could watch can be chosen, even one the desktop keeps from windows); the first key pressed
// becomes the preference "triggerKey" and is announced by triggerKeyChosen, Escape cancels. The note
// says what to do while listening, warns when a Super key is chosen (desktops open their launcher on
// it) and tells when the keyboard cannot be read. Where the desktop's own shortcut is the dictation key,
// the cap names it and cannot be clicked: its keys are changed in the desktop's settings. Main thread
// only.

#include "app/KeySource.h"

#include <QPushButton>
#include <QString>

#include <functional>
#include <memory>

namespace parlavo {

class TriggerKeyPicker : public QPushButton {
  Q_OBJECT
 public:
  struct Platform {
    std::function<int()> currentKey;  // the key dictation uses now
    std::function<std::unique_ptr<KeySource>()> makeKeySource;
    // The desktop shortcut's keys ("Ctrl+Alt+D", "not set") while the desktop's shortcut is the
    // dictation key; empty otherwise.
    std::function<QString()> desktopShortcut;
  };

  // How texts name the dictation key: the desktop shortcut's keys, else the key's label.
  static QString label(const Platform& platform);

  TriggerKeyPicker(Platform platform, QWidget* parent);
  ~TriggerKeyPicker() override;

  bool isListening() const { return source_ != nullptr; }
  const QString& note() const { return note_; }
  // Shows the current key again (after it changed elsewhere).
  void refresh();

 signals:
  void triggerKeyChosen(int keyCode);
  void noteChanged(const QString& note);

 private:
  void startListening();
  void finishListening(std::optional<int> chosen);
  void setNote(QString note);

  Platform platform_;
  std::unique_ptr<KeySource> source_;
  QString note_;
};

}  // namespace parlavo
