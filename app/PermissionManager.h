#pragma once
// PermissionManager tracks the two permissions dictation needs and helps the user grant them:
// keyboard access (reading the keyboard event devices and writing /dev/uinput, or a working X11
// backend) and microphone access (a capture device can be opened). One shared instance, created on
// first use; its flags change only through refresh and requestMicrophone. Main thread only.

#include <QObject>
#include <QString>

#include <functional>

namespace parlavo {

class PermissionManager : public QObject {
  Q_OBJECT
 public:
  // Requires: a QApplication exists.
  static PermissionManager& shared();

  bool hasAccessibility() const { return hasAccessibility_; }
  bool hasMicrophone() const { return hasMicrophone_; }

  // Re-reads both permissions.
  void refresh();
  // Asks for microphone access (through the desktop portal where one runs, then by opening the
  // device) and calls `done` on the main thread with the answer, which also becomes hasMicrophone.
  void requestMicrophone(std::function<void(bool granted)> done);
  // Shows the user how to grant keyboard access. The flag changes only at the next refresh.
  void requestAccessibility();

  // Live checks, usable before the shared instance exists.
  static bool checkAccessibility();
  static bool checkMicrophone();
  // How to grant keyboard access: the text requestAccessibility shows.
  static QString accessibilityGuidance();

 signals:
  void hasAccessibilityChanged(bool granted);
  void hasMicrophoneChanged(bool granted);

 private:
  PermissionManager();
  void setMicrophone(bool granted);

  bool hasAccessibility_ = false;
  bool hasMicrophone_ = false;
};

}  // namespace parlavo
