#pragma once
// HotkeyManager watches the trigger key system-wide and turns two gestures into the controller's
// start and stop commands: hold it 0.3 s (records while held), or press it twice with the second press
// within 0.4 s of the first release (records until the next press). FnKeyState is one installation's
// gesture state; the manager holds the only strong reference, timers and the key source hold it weakly.
// Everything runs on the main thread: key events arrive there and timers fire there.

#include "app/KeySource.h"
#include "app/Scheduler.h"

#include <functional>
#include <memory>
#include <set>

namespace parlavo {

enum class FnPhase { idle, fnDownPending, waitingForDoubleTap, holdRecording, handsFreeRecording };

class HotkeyManager;

// Turns the raw key stream into what the gesture machine sees. A trigger-key level is reported on
// every change of the trigger or of a modifier (Shift, Ctrl, Alt, Super, Caps Lock), unless Shift,
// Ctrl, Alt or Super is held: then the event belongs to a shortcut and is left alone. An ordinary key
// pressed while the trigger is down is reported as a shortcut key.
class TriggerKeyFilter {
 public:
  enum class Action { ignore, triggerLevel, shortcutKey };
  struct Outcome {
    Action action = Action::ignore;
    bool triggerDown = false;
  };

  explicit TriggerKeyFilter(int triggerKey) : triggerKey_(triggerKey) {}
  Outcome feed(const KeyEvent& event);
  int triggerKey() const { return triggerKey_; }
  bool triggerDown() const { return keysDown_.contains(triggerKey_); }
  // Counts the trigger as held from now on, so that its release is seen: for a key pressed before the
  // key source started.
  void assumeTriggerDown() { keysDown_.insert(triggerKey_); }

 private:
  bool isGestureModifier(int code) const;
  bool gestureModifierHeld() const;
  int triggerKey_;
  std::set<int> keysDown_;
};

struct FnKeyState {
  FnKeyState(HotkeyManager* manager, std::shared_ptr<Scheduler> scheduler, int triggerKey)
      : manager(manager), scheduler(std::move(scheduler)), filter(triggerKey) {}
  FnKeyState(const FnKeyState&) = delete;
  FnKeyState& operator=(const FnKeyState&) = delete;

  FnPhase phase = FnPhase::idle;
  double fnDownTime = 0;  // scheduler time of the last press that left idle
  std::unique_ptr<DelayedJob> holdTimer;
  std::unique_ptr<DelayedJob> doubleTapTimer;
  HotkeyManager* manager;  // cleared by the manager when it lets go of this state
  double holdThreshold = 0.3;
  double doubleTapWindow = 0.4;
  std::shared_ptr<Scheduler> scheduler;
  TriggerKeyFilter filter;
};

// Applies one trigger-key level to the gesture state (press = true). The phase changes before any
// callback runs.
void handleFnStateChange(const std::shared_ptr<FnKeyState>& state, bool fnPressed);
// An ordinary key went down while the trigger was down: a pending gesture was part of a shortcut and
// is dropped. Recordings already running are not affected.
void handleShortcutKey(const std::shared_ptr<FnKeyState>& state);
// Routes one key event through the state's filter to the two operations above.
void handleKeyEvent(const std::shared_ptr<FnKeyState>& state, const KeyEvent& event);

class HotkeyManager {
 public:
  // What the manager needs from the system; tests substitute fakes.
  struct Platform {
    std::function<bool()> isTrusted;
    std::function<std::unique_ptr<KeySource>()> makeKeySource;
    std::shared_ptr<Scheduler> scheduler;
    // The trigger key for a key source: the user's choice, else what suits that backend.
    std::function<int(const KeySource& source)> triggerKey;
  };

  HotkeyManager();  // the real system: permission check, evdev or X11 keys, Qt timers, settings
  explicit HotkeyManager(Platform platform);
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Installs the monitor with a fresh state, replacing any earlier installation. A recording that a
  // gesture of the earlier installation started goes on and ends as it would have: hands-free at the
  // next press, a hold at the release of its key; a hold whose key is no longer the trigger ends now
  // (onRecordStop). Gestures not yet recording start over. Without accessibility trust it does nothing;
  // when no key source can start, the new state is kept but nothing is installed.
  void start();
  // Removes the monitor; pending timers of the old state no longer act.
  void stop();
  bool isInstalled() const { return keySource_ != nullptr; }
  // The key the current installation watches; KEY_RESERVED when none is installed.
  int activeTriggerKey() const { return isInstalled() ? stateRef_->filter.triggerKey() : KEY_RESERVED; }
  // How the texts name that key ("Right Ctrl", "desktop shortcut (Ctrl+Alt+D)"); empty when none is
  // installed.
  QString activeTriggerLabel() const;
  // The current installation's gesture state, if any.
  std::shared_ptr<FnKeyState> state() const { return stateRef_; }

  // Read at the moment of each transition.
  std::function<void()> onRecordStart;
  std::function<void()> onRecordStop;

 private:
  // Carries a recording phase of `earlier` over to the new state (see start).
  void continueRecording(const FnKeyState& earlier);

  Platform platform_;
  std::unique_ptr<KeySource> keySource_;
  std::shared_ptr<FnKeyState> stateRef_;
};

// The trigger key chosen in the preference "triggerKey" (a Linux key name such as "KEY_RIGHTCTRL");
// `backendDefault` when absent or unknown.
int triggerKeyFromSettings(int backendDefault);

}  // namespace parlavo
