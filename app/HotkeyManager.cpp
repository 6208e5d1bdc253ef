/*
 * Turns key presses into record start and stop calls. Events from the key source pass through
 * handleKeyEvent to the filter, which reduces them to a trigger level or a shortcut key, and the
 * gesture functions then move the phase of the shared FnKeyState. Timers move that phase too, so
 * their functions check it before acting. start() lets go of the old state through stop(), builds
 * a new one and carries a running recording across. Once stop() has cut a state's link to the
 * manager, that state can no longer reach the callbacks.
 */
#include "app/HotkeyManager.h"

#include "app/PermissionManager.h"
#include <QDebug>
#include <QSettings>

#include <libevdev/libevdev.h>

namespace parlavo {
namespace {

// The manager pointer is null once stop() has run, so a late key event or timer ends here without
// a call. An unset callback is skipped too.
void invoke(const std::shared_ptr<FnKeyState>& state, std::function<void()> HotkeyManager::*slot) {
  if (state->manager && state->manager->*slot) (state->manager->*slot)();
}

void holdTimerFired(const std::weak_ptr<FnKeyState>& weakState) {
  auto state = weakState.lock();
  if (!state || state->phase != FnPhase::fnDownPending) return;
  state->phase = FnPhase::holdRecording;
  invoke(state, &HotkeyManager::onRecordStart);
}

void doubleTapTimerFired(const std::weak_ptr<FnKeyState>& weakState) {
  auto state = weakState.lock();
  if (state && state->phase == FnPhase::waitingForDoubleTap) state->phase = FnPhase::idle;
}

std::unique_ptr<DelayedJob> scheduleTimer(const std::shared_ptr<FnKeyState>& state, double delay,
                                          void (*fired)(const std::weak_ptr<FnKeyState>&)) {
  // The state owns the job and the job owns this lambda, so a strong pointer here would form a
  // cycle and keep the state alive after stop().
  std::weak_ptr<FnKeyState> weakState = state;
  return state->scheduler->schedule(delay, [weakState, fired] { fired(weakState); });
}

}  // namespace

// ---- TriggerKeyFilter ----

bool TriggerKeyFilter::isGestureModifier(int code) const {
  // The trigger may itself be a modifier, such as KEY_RIGHTCTRL. If it counted as one here,
  // holding it would suppress its own level reports.
  if (code == triggerKey_) return false;
  switch (code) {
    case KEY_LEFTSHIFT: case KEY_RIGHTSHIFT: case KEY_LEFTCTRL: case KEY_RIGHTCTRL:
    case KEY_LEFTALT: case KEY_RIGHTALT: case KEY_LEFTMETA: case KEY_RIGHTMETA:
      return true;
    default:
      return false;
  }
}

bool TriggerKeyFilter::gestureModifierHeld() const {
  for (int code : keysDown_)
    if (isGestureModifier(code)) return true;
  return false;
}

TriggerKeyFilter::Outcome TriggerKeyFilter::feed(const KeyEvent& event) {
  bool wasDown = keysDown_.contains(event.code);
  if (event.pressed == wasDown) return {};  // repeats and releases of keys never seen pressed
  if (event.pressed) keysDown_.insert(event.code);
  else keysDown_.erase(event.code);

  bool triggerDown = keysDown_.contains(triggerKey_);
  bool changesLevels = event.code == triggerKey_ || isGestureModifier(event.code) || event.code == KEY_CAPSLOCK;
  if (changesLevels) {
    // A level withheld here is caught up when the last modifier goes up: with Right Ctrl as
    // trigger and Shift held, releasing Ctrl reports nothing, and releasing Shift then reports
    // triggerDown = false.
    if (gestureModifierHeld()) return {};
    return {Action::triggerLevel, triggerDown};
  }
  if (event.pressed && triggerDown) return {Action::shortcutKey, true};
  return {};
}

// ---- gesture machine ----

void handleFnStateChange(const std::shared_ptr<FnKeyState>& state, bool fnPressed) {
  // With the default times, a press at 10.0 s still held at 10.3 s starts a hold recording.
  // Released at 10.2 s instead, it opens a window until 10.6 s, and a second press at 10.5 s
  // starts hands-free recording, whose own release is ignored.
  switch (state->phase) {
    case FnPhase::idle:
      if (!fnPressed) return;
      state->phase = FnPhase::fnDownPending;
      state->fnDownTime = state->scheduler->now();
      state->holdTimer.reset();
      state->holdTimer = scheduleTimer(state, state->holdThreshold, holdTimerFired);
      return;
    case FnPhase::fnDownPending:
      if (fnPressed) return;
      state->holdTimer.reset();
      state->phase = FnPhase::waitingForDoubleTap;
      state->doubleTapTimer.reset();
      state->doubleTapTimer = scheduleTimer(state, state->doubleTapWindow, doubleTapTimerFired);
      return;
    case FnPhase::waitingForDoubleTap:
      if (!fnPressed) return;
      state->doubleTapTimer.reset();
      state->phase = FnPhase::handsFreeRecording;
      invoke(state, &HotkeyManager::onRecordStart);
      return;
    case FnPhase::holdRecording:
      if (fnPressed) return;
      state->phase = FnPhase::idle;
      invoke(state, &HotkeyManager::onRecordStop);
      return;
    case FnPhase::handsFreeRecording:
      if (!fnPressed) return;
      // The trigger is still down at this point; idle ignores its release, so the press that ends
      // a recording does not begin another gesture.
      state->phase = FnPhase::idle;
      invoke(state, &HotkeyManager::onRecordStop);
      return;
  }
}

void handleShortcutKey(const std::shared_ptr<FnKeyState>& state) {
  if (state->phase != FnPhase::fnDownPending) return;
  state->holdTimer.reset();
  // Going to idle also means that the trigger's coming release opens no double-tap window.
  state->phase = FnPhase::idle;
}

void handleKeyEvent(const std::shared_ptr<FnKeyState>& state, const KeyEvent& event) {
  auto outcome = state->filter.feed(event);
  switch (outcome.action) {
    case TriggerKeyFilter::Action::triggerLevel: handleFnStateChange(state, outcome.triggerDown); break;
    case TriggerKeyFilter::Action::shortcutKey: handleShortcutKey(state); break;
    case TriggerKeyFilter::Action::ignore: break;
  }
}

// ---- HotkeyManager ----

HotkeyManager::HotkeyManager()
    : HotkeyManager(Platform{&PermissionManager::checkAccessibility, &makeKeySource, MainThreadScheduler::shared(),
                             [](const KeySource& source) {
                               if (!source.userChoosesKey()) return source.defaultTriggerKey();
                               return triggerKeyFromSettings(source.defaultTriggerKey());
                             }}) {}

HotkeyManager::HotkeyManager(Platform platform) : platform_(std::move(platform)) {}

HotkeyManager::~HotkeyManager() { stop(); }

void HotkeyManager::start() {
  if (!platform_.isTrusted()) return;
  // Keeps the old state readable after stop() resets stateRef_; its phase and filter are needed
  // below.
  const std::shared_ptr<FnKeyState> earlier = stateRef_;
  stop();
  auto source = platform_.makeKeySource();
  stateRef_ = std::make_shared<FnKeyState>(this, platform_.scheduler, source ? platform_.triggerKey(*source) : KEY_RESERVED);
  // Done before the source starts, so that its first event already meets the carried-over phase.
  if (earlier) continueRecording(*earlier);
  if (!source) return;
  std::weak_ptr<FnKeyState> weakState = stateRef_;
  bool started = source->start([weakState](const KeyEvent& event) {
    if (auto state = weakState.lock()) handleKeyEvent(state, event);
  });
  if (started) keySource_ = std::move(source);
}

void HotkeyManager::continueRecording(const FnKeyState& earlier) {
  switch (earlier.phase) {
    case FnPhase::handsFreeRecording:
      stateRef_->phase = FnPhase::handsFreeRecording;
      return;
    case FnPhase::holdRecording:
      if (earlier.filter.triggerDown() && earlier.filter.triggerKey() == stateRef_->filter.triggerKey()) {
        stateRef_->phase = FnPhase::holdRecording;
        // The new source never saw this press, and feed() drops releases of keys it does not know
        // as down, so without this the recording would not end on release.
        stateRef_->filter.assumeTriggerDown();
      } else if (onRecordStop) {
        // Called directly, because stop() has already detached the earlier state from the manager.
        onRecordStop();
      }
      return;
    default:
      return;
  }
}

QString HotkeyManager::activeTriggerLabel() const {
  return isInstalled() ? keySource_->triggerDescription(activeTriggerKey()) : QString();
}

void HotkeyManager::stop() {
  keySource_.reset();
  // state() hands out strong pointers, so the state may outlive this call; clearing the pointer
  // keeps it from calling into a manager that is gone.
  if (stateRef_) stateRef_->manager = nullptr;
  stateRef_.reset();
}

int triggerKeyFromSettings(int backendDefault) {
  QSettings settings("Parlavo", "Parlavo");
  if (!settings.contains("triggerKey")) return backendDefault;
  QString name = settings.value("triggerKey").toString();
  int code = libevdev_event_code_from_name(EV_KEY, name.toUtf8().constData());
  // libevdev returns -1 for a name it does not know.
  if (code >= 0) return code;
  qWarning() << "Unknown trigger key" << name << "in the settings; using"
             << libevdev_event_code_get_name(EV_KEY, unsigned(backendDefault));
  return backendDefault;
}

}  // namespace parlavo
