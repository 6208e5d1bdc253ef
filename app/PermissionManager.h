#pragma once
// PermissionManager tracks the two permissions dictation needs and helps the user grant them:
// keyboard access (a way to hear the dictation key and one to put text into the focused window: the
// desktop's portals and protocols, the keyboard event devices and /dev/uinput, or X11) and microphone
// access (a capture device can be opened). It also holds, for the windows, how the session serves
// dictation: the mechanisms chosen and the characters the last typing could not reach. One shared
// instance, created on first use; its flags change only through refresh and requestMicrophone. Main
// thread only; the microphone check, which opens the audio system, runs on a pool thread and reports
// back.

#include "app/SessionMechanisms.h"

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

  // Live checks, usable before the shared instance exists. Keyboard access is granted when the session
  // offers both a way to hear the key and one to insert text (chooseMechanisms).
  static bool checkAccessibility();
  static bool checkMicrophone();
  // How to grant keyboard access in this session: the text requestAccessibility shows.
  static QString accessibilityGuidance();
  // The same, in one or two sentences for the onboarding.
  static QString accessibilityHint();

  // How dictation works in this session, as the app set it up: the mechanisms and the dictation key's
  // label ("desktop shortcut (Ctrl+Alt+D)").
  void setMechanisms(const SessionMechanisms& mechanisms, const QString& keyLabel);
  const SessionMechanisms& mechanisms() const { return mechanisms_; }
  const QString& keyLabel() const { return keyLabel_; }
  // The characters the last typing left out (uinput reaches only US-ASCII); empty when none.
  void noteSkippedCharacters(const QString& skipped);
  const QString& skippedCharacters() const { return skipped_; }
  // True inside a Wayland session, even for a process that talks to XWayland.
  static bool isWaylandSession();

 signals:
  void hasAccessibilityChanged(bool granted);
  void hasMicrophoneChanged(bool granted);
  void mechanismsChanged();

 private:
  void setMicrophone(bool granted);

  Checks checks_;

  bool hasAccessibility_ = false;
  bool hasMicrophone_ = false;
  SessionMechanisms mechanisms_;
  QString keyLabel_;
  QString skipped_;
  // Counts microphone decisions; a background check applies its result only if none came after it started.
  uint64_t microphoneDecision_ = 0;
};

}  // namespace parlavo
