#pragma once
// PermissionManager tracks the two permissions dictation needs and helps the user grant them:
// keyboard access (reading the keyboard event devices and writing /dev/uinput, or a working X11
// backend) and microphone access (a capture device can be opened). One shared instance, created on
// first use; its flags change only through refresh and requestMicrophone. Main thread only; the
// microphone check, which opens the audio system, runs on a pool thread and reports back.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace parlavo {

class PermissionManager : public QObject {
  Q_OBJECT
 public:
  // The live checks; tests substitute their own.
  struct Checks {
    std::function<bool()> accessibility;
    std::function<bool()> microphone;  // may be called on any thread
  };

  // Requires: a QApplication exists.
  static PermissionManager& shared();
  // A manager over `checks`, refreshed once.
  explicit PermissionManager(Checks checks, QObject* parent = nullptr);

  bool hasAccessibility() const { return hasAccessibility_; }
  bool hasMicrophone() const { return hasMicrophone_; }

  // Re-reads both permissions: keyboard access at once, the microphone shortly after, off the main
  // thread.
  void refresh();
  // Asks for microphone access (through the desktop portal where one runs, then by opening the
  // device) and calls `done` on the main thread with the answer, which also becomes hasMicrophone.
  void requestMicrophone(std::function<void(bool granted)> done);
  // Shows the user how to grant keyboard access. The flag changes only at the next refresh.
  void requestAccessibility();

  // Live checks, usable before the shared instance exists. Keyboard access is refused in a Wayland
  // session unless evdev and uinput work: there an X11 client sees keys only while its own window has
  // focus.
  static bool checkAccessibility();
  static bool checkMicrophone();
  // How to grant keyboard access: the text requestAccessibility shows.
  static QString accessibilityGuidance();
  // True inside a Wayland session, even for a process that talks to XWayland.
  static bool isWaylandSession();

 signals:
  void hasAccessibilityChanged(bool granted);
  void hasMicrophoneChanged(bool granted);

 private:
  void setMicrophone(bool granted);

  Checks checks_;

  bool hasAccessibility_ = false;
  bool hasMicrophone_ = false;
  // Counts microphone decisions; a background check applies its result only if none came after it started.
  uint64_t microphoneDecision_ = 0;
};

}  // namespace parlavo
