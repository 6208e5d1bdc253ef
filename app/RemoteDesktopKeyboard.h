#pragma once
// RemoteDesktopKeyboard types into the focused window through the desktop portal's RemoteDesktop
// interface, by keysym: every character arrives, whatever the layout (Unicode keysyms, 0x01000000 | code
// point, for those beyond Latin-1). The session is asked for at once, so the desktop's consent dialog
// shows when the app starts rather than at the first dictation; the portal's restore token is kept in
// the settings so the dialog shows only once. Text arriving before the session has started is typed
// once it has; key events go out one at a time, in order. Main thread only.

#include "app/KeyInjector.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace parlavo {

class RemoteDesktopKeyboard final : public QObject, public KeyboardOutput {
  Q_OBJECT
 public:
  static constexpr const char* kRestoreTokenKey = "portal/remoteDesktopRestoreToken";

  // True when the session bus has a desktop portal offering RemoteDesktop.
  static bool available();
  // Starts asking for a session with a keyboard.
  RemoteDesktopKeyboard();

  enum class State { starting, started, failed };
  State state() const { return state_; }

  void paste() override;
  QString type(const QString& text) override;

 signals:
  void stateChanged(State state);

 private:
  void createSession();
  void selectDevices();
  void startSession();
  void fail(const QString& why);
  void send(const std::vector<uint32_t>& keysyms);
  void pressKeysym(uint32_t keysym, bool pressed);
  void sendNextKeyEvent();

  State state_ = State::starting;
  QString session_;
  std::vector<std::vector<uint32_t>> waiting_;  // keysym sequences sent before the session started
  std::deque<std::pair<uint32_t, bool>> keyEvents_;  // key presses and releases not yet sent
  bool sending_ = false;
};

}  // namespace parlavo
