/*
 * Checks how key events and elapsed time turn into the callbacks that start and stop a recording,
 * and how the trigger key is chosen. With the fake keyboard, a script string sends key events into
 * the sink of the started manager and moves a manual clock that fires its timers. The outcome is
 * read from the state's phase and from a log the callbacks append to. The manager has to be
 * started before keys are played, because the sink is set when its source starts. One test puts
 * the real X11 source under the same manual clock, and two look at the trigger key alone.
 */
#include "app/HotkeyManager.h"

#include "app/AppTestEnvironment.h"
#include "app/FakeDevices.h"
#include "app/KeyInjector.h"
#include "app/ManualScheduler.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace parlavo {
namespace {

using test::FakeKeyboard;
using test::FakeKeySource;
using test::ManualScheduler;

// Keeps the keyboard, clock and log outside the manager, so a test can stop or restart it and
// still read one continuous record. The manager's functions capture this fixture and its fake
// source refers to `keyboard`; the managers are locals of the test bodies, so they are gone before
// these members are destroyed.
class HotkeyManagerTest : public ::testing::Test {
 protected:
  // The manager's trigger key is `triggerKey` until the test changes `trigger`.
  std::unique_ptr<HotkeyManager> makeManager(int triggerKey = KEY_FN, bool trusted = true) {
    trigger = triggerKey;
    // The last function returns the member, not a copy of `triggerKey`: a test can assign
    // `trigger` and start the manager again to get another key.
    HotkeyManager::Platform platform{
        [trusted] { return trusted; },
        [this]() -> std::unique_ptr<KeySource> {
          // Counted when a source is requested, not when it starts, which separates a manager that
          // never asked for one from one whose source refused to start.
          ++keyboard.sourcesCreated;
          return std::make_unique<FakeKeySource>(keyboard);
        },
        scheduler, [this](const KeySource&) { return trigger; }};
    auto manager = std::make_unique<HotkeyManager>(std::move(platform));
    manager->onRecordStart = [this] { log += "start "; };
    manager->onRecordStop = [this] { log += "stop "; };
    return manager;
  }

  // Plays a script: P/R press/release the trigger, Cd/Cu Left Ctrl down/up, K taps Caps Lock,
  // S taps the A key, +seconds advances the clock.
  void play(const std::string& script, int triggerKey) {
    // Steps are split at white space, so "+0.39" arrives whole and loses its plus sign before
    // conversion. An empty script plays nothing.
    std::istringstream steps(script);
    std::string step;
    auto tap = [this](int code) {
      keyboard.send(code, true);
      keyboard.send(code, false);
    };
    // FAIL returns from this function alone: the steps before the bad one have taken effect, and
    // the calling test continues with its own checks.
    while (steps >> step) {
      if (step == "P") keyboard.send(triggerKey, true);
      else if (step == "R") keyboard.send(triggerKey, false);
      else if (step == "Cd") keyboard.send(KEY_LEFTCTRL, true);
      else if (step == "Cu") keyboard.send(KEY_LEFTCTRL, false);
      else if (step == "K") tap(KEY_CAPSLOCK);
      else if (step == "S") tap(KEY_A);
      else if (step[0] == '+') scheduler->advance(std::stod(step.substr(1)));
      else FAIL() << "bad script step " << step;
    }
  }

  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
  FakeKeyboard keyboard;
  int trigger = KEY_FN;
  // One word and a space per callback, so comparing the whole string checks order and number, and
  // catches an unexpected extra call.
  std::string log;
};

// `callbacks` is the exact log expected, trailing space included. `name` becomes part of the
// test's name, so it must be unique and limited to letters, digits and underscores.
struct GestureCase {
  const char* name;
  const char* script;
  FnPhase phase;
  const char* callbacks;
  int triggerKey = KEY_FN;
};

// Test listings show the case's name and script rather than a byte dump of the struct.
void PrintTo(const GestureCase& gesture, std::ostream* out) { *out << gesture.name << " (" << gesture.script << ")"; }

// The cases bracket two limits: 0.3 s from press to hold, and 0.4 s from release to second press.
// In windowRunsFromRelease the second press comes 0.29 + 0.39 = 0.68 s after the first, yet counts
// as a double press because 0.39 s have passed since the release. A step landing exactly on a
// limit reaches it, since advance() also runs jobs due up to 1e-9 s past its end, which absorbs
// rounding.
const GestureCase kGestureCases[] = {
    {"shortPressWaitsForSecond", "P +0.1 R +0.39", FnPhase::waitingForDoubleTap, ""},
    {"shortPressDroppedAfterWindow", "P +0.1 R +0.4", FnPhase::idle, ""},
    {"holdBelowThreshold", "P +0.29", FnPhase::fnDownPending, ""},
    {"holdStartsAtThreshold", "P +0.3", FnPhase::holdRecording, "start "},
    {"holdStopsOnRelease", "P +2 R", FnPhase::idle, "start stop "},
    {"pressAfterHoldStartsNewGesture", "P +0.5 R P", FnPhase::fnDownPending, "start stop "},
    {"releaseCancelsHoldTimer", "P +0.2 R +0.2", FnPhase::waitingForDoubleTap, ""},
    {"doublePressStartsHandsFree", "P +0.1 R +0.39 P", FnPhase::handsFreeRecording, "start "},
    {"windowRunsFromRelease", "P +0.29 R +0.39 P +1 R +5", FnPhase::handsFreeRecording, "start "},
    {"handsFreeStopsOnNextPress", "P R P R +5 P", FnPhase::idle, "start stop "},
    {"releaseAfterHandsFreeStopIgnored", "P R P R P R +1", FnPhase::idle, "start stop "},
    {"secondPressTooLate", "P R +0.41 P", FnPhase::fnDownPending, ""},
    {"secondPressTooLateCanStillHold", "P R +0.41 P +0.3", FnPhase::holdRecording, "start "},
    {"repeatedPressIgnored", "P P P +0.3", FnPhase::holdRecording, "start "},
    {"releaseInIdleIgnored", "R R +1", FnPhase::idle, ""},
    // Shift, Ctrl, Alt or Super held: the trigger event belongs to a shortcut and is left alone.
    {"triggerWithCtrlHeldIgnored", "Cd P +1 R Cu +1", FnPhase::idle, ""},
    {"ctrlReleasedWhileTriggerDownCountsAsPress", "Cd P Cu +0.3", FnPhase::holdRecording, "start "},
    {"releaseWithCtrlHeldIgnoredUntilCtrlUp", "P +0.3 Cd R", FnPhase::holdRecording, "start "},
    {"ctrlUpAfterReleaseStopsHold", "P +0.3 Cd R Cu", FnPhase::idle, "start stop "},
    {"capsLockWhilePendingChangesNothing", "P K +0.3", FnPhase::holdRecording, "start "},
    // An ordinary key while the trigger is down before recording: the trigger was part of a shortcut.
    {"ordinaryKeyCancelsPendingGesture", "P S +0.5 R +0.5", FnPhase::idle, ""},
    {"ordinaryKeyDuringHoldKeepsRecording", "P +0.3 S R", FnPhase::idle, "start stop "},
    {"ordinaryKeyBetweenPressesIsTyping", "P R S P", FnPhase::handsFreeRecording, "start "},
    {"ordinaryKeyDuringHandsFreeKeepsRecording", "P R P S +1", FnPhase::handsFreeRecording, "start "},
    // A modifier chosen as trigger key does not count as a modifier held with itself.
    {"rightCtrlTriggerHolds", "P +0.3", FnPhase::holdRecording, "start ", KEY_RIGHTCTRL},
    {"rightCtrlTriggerWithLeftCtrlIgnored", "Cd P +1", FnPhase::idle, "", KEY_RIGHTCTRL},
};

// TestWithParam would bring in ::testing::Test a second time beside the fixture, so the parameter
// comes from WithParamInterface.
class GestureTableTest : public HotkeyManagerTest, public ::testing::WithParamInterface<GestureCase> {};

TEST_P(GestureTableTest, EndsInPhaseWithCallbacks) {
  const GestureCase& gesture = GetParam();
  auto manager = makeManager(gesture.triggerKey);
  manager->start();
  ASSERT_TRUE(manager->isInstalled());
  play(gesture.script, gesture.triggerKey);
  EXPECT_EQ(manager->state()->phase, gesture.phase);
  EXPECT_EQ(log, gesture.callbacks);
}

INSTANTIATE_TEST_SUITE_P(Gestures, GestureTableTest, ::testing::ValuesIn(kGestureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The clock moves from 1000 to 1002 before the press, so a time taken at start() would not match.
TEST_F(HotkeyManagerTest, PressRecordsItsTime) {
  auto manager = makeManager();
  manager->start();
  scheduler->advance(2);
  play("P", KEY_FN);
  EXPECT_DOUBLE_EQ(manager->state()->fnDownTime, scheduler->now());
}

// A source count of zero shows that trust is checked before the source factory is called.
TEST_F(HotkeyManagerTest, StartWithoutTrustInstallsNothing) {
  auto manager = makeManager(KEY_FN, /*trusted=*/false);
  manager->start();
  EXPECT_FALSE(manager->isInstalled());
  EXPECT_EQ(manager->state(), nullptr);
  EXPECT_EQ(keyboard.sourcesCreated, 0);
}

// A non-null state() is therefore no proof that keys arrive; isInstalled() has to be asked.
TEST_F(HotkeyManagerTest, SourceThatCannotStartKeepsStateButInstallsNothing) {
  keyboard.sourceStarts = false;
  auto manager = makeManager();
  manager->start();
  EXPECT_FALSE(manager->isInstalled());
  ASSERT_NE(manager->state(), nullptr);
  EXPECT_EQ(manager->state()->phase, FnPhase::idle);
}

// Re-installing the monitor (a new key, keyboard access back) during a gesture: a recording goes on and
// ends as it would have; a pending gesture starts over.
TEST_F(HotkeyManagerTest, ReinstallingKeepsARecordingStoppable) {
  // The last case tells a restart from a surviving double-press window: had the window survived,
  // the new press would give handsFreeRecording at once instead of holdRecording after 0.3 s.
  const struct {
    const char* name;
    const char* before;  // played on the first installation
    int newTrigger;
    const char* after;  // played on the second, with its trigger key
    FnPhase phase;
    const char* callbacks;
  } cases[] = {
      {"handsFreeStopsAtTheNextPress", "P R P R", KEY_FN, "P R", FnPhase::idle, "start stop "},
      {"handsFreeWithANewKeyStopsAtItsPress", "P R P R", KEY_RIGHTCTRL, "P R", FnPhase::idle, "start stop "},
      {"holdStopsAtTheRelease", "P +0.3", KEY_FN, "R", FnPhase::idle, "start stop "},
      {"holdOfAKeyNoLongerTheTriggerStopsAtOnce", "P +0.3", KEY_RIGHTCTRL, "", FnPhase::idle, "start stop "},
      {"pendingHoldStartsOver", "P +0.1", KEY_FN, "R +1", FnPhase::idle, ""},
      {"pendingDoubleTapStartsOver", "P R", KEY_FN, "P +0.3", FnPhase::holdRecording, "start "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so the log must be emptied here; makeManager() sets
    // `trigger` back to Fn.
    log.clear();
    auto manager = makeManager();
    manager->start();
    play(c.before, KEY_FN);
    trigger = c.newTrigger;
    // The fake sources share one sink, and a source clears it when stopped or destroyed. The old
    // source must be gone before the new one starts, or the steps in `after` would reach nobody.
    manager->start();
    ASSERT_TRUE(manager->isInstalled());
    play(c.after, c.newTrigger);
    EXPECT_EQ(manager->state()->phase, c.phase);
    EXPECT_EQ(log, c.callbacks);
  }
}

TEST_F(HotkeyManagerTest, StopSilencesKeysAndPendingTimers) {
  auto manager = makeManager();
  manager->start();
  play("P", KEY_FN);
  manager->stop();
  EXPECT_FALSE(manager->isInstalled());
  EXPECT_EQ(manager->state(), nullptr);
  // The first second would fire the 0.3 s hold timer of the earlier press if stop() had left it
  // pending; the later keys check that no new gesture begins.
  play("+1 R P +1", KEY_FN);
  EXPECT_EQ(log, "");
}

// The hold timer's job calls onRecordStart, so start() runs here while the installation that
// scheduled the job is still on the call stack. It must not report the kept recording as a new
// start, or this callback would call itself without end.
TEST_F(HotkeyManagerTest, CallbackMayReinstallTheMonitor) {
  auto manager = makeManager();
  manager->onRecordStart = [&] {
    log += "start ";
    manager->start();
  };
  manager->start();
  play("P +0.3 R", KEY_FN);
  EXPECT_EQ(manager->state()->phase, FnPhase::idle);
  EXPECT_EQ(log, "start stop ");  // the release reached the new installation, which kept the hold
}

// With a null manager there is nobody to call back, but the hold timer must still run and move the
// phase.
TEST_F(HotkeyManagerTest, StateWithoutManagerStillChangesPhase) {
  auto state = std::make_shared<FnKeyState>(nullptr, scheduler, KEY_FN);
  handleFnStateChange(state, true);
  scheduler->advance(0.3);
  EXPECT_EQ(state->phase, FnPhase::holdRecording);
  handleFnStateChange(state, false);
  EXPECT_EQ(state->phase, FnPhase::idle);
}

TEST(TriggerKeySettingTest, ReadsLinuxKeyNameAndFallsBackToTheBackendDefault) {
  QTemporaryDir configHome;
  ASSERT_TRUE(configHome.isValid());
  // This redirects user settings for the whole process and must come before the QSettings objects
  // below are created, or they would open the real user's file.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome.path());
  const struct {
    const char* stored;
    int backendDefault;
    int key;
  } cases[] = {{nullptr, KEY_FN, KEY_FN},
               {nullptr, KEY_RIGHTCTRL, KEY_RIGHTCTRL},
               {"KEY_RIGHTCTRL", KEY_FN, KEY_RIGHTCTRL},
               {"KEY_F13", KEY_RIGHTCTRL, KEY_F13},
               {"KEY_NOPE", KEY_RIGHTCTRL, KEY_RIGHTCTRL}};
  // The unknown name is paired with a default of Right Ctrl, so falling back to a fixed Fn would
  // fail.
  for (const auto& c : cases) {
    QSettings settings("Parlavo", "Parlavo");
    if (c.stored) settings.setValue("triggerKey", c.stored);
    else settings.remove("triggerKey");
    settings.sync();
    EXPECT_EQ(triggerKeyFromSettings(c.backendDefault), c.key) << (c.stored ? c.stored : "absent");
  }
}

// X11 key codes stop at 255, so the X11 backend cannot default to Fn (evdev 464).
TEST(TriggerKeySettingTest, X11BackendDefaultsToAKeyX11CanDeliver) {
  X11KeySource source;
  EXPECT_EQ(source.defaultTriggerKey(), KEY_RIGHTCTRL);
  // X11 key codes are evdev codes plus 8: Right Ctrl is 97 + 8 = 105, while Fn would be 464 + 8 =
  // 472.
  EXPECT_LE(source.defaultTriggerKey() + 8, 255);
}

// Real key events: XTest presses on a private X display reach the X11 source and the gesture machine.
TEST_F(HotkeyManagerTest, X11SourceDeliversXTestKeysToGestures) {
  PARLAVO_REQUIRE_DISPLAY();
  HotkeyManager::Platform platform{[] { return true; }, [] { return std::make_unique<X11KeySource>(); }, scheduler,
                                   [](const KeySource&) { return KEY_RIGHTCTRL; }};
  HotkeyManager manager(std::move(platform));
  manager.onRecordStart = [this] { log += "start "; };
  manager.onRecordStop = [this] { log += "stop "; };
  manager.start();
  ASSERT_TRUE(manager.isInstalled());
  // Real key events arrive through the Qt event loop, so each phase has to be awaited. Advancing
  // the manual clock before the press is delivered would run no hold timer, as none would be
  // scheduled yet.
  auto phaseBecomes = [&](FnPhase phase) {
    return test::processEventsUntil([&] { return manager.state()->phase == phase; });
  };

  auto keyboard = XTestKeyInjector::open();
  ASSERT_NE(keyboard, nullptr);

  keyboard->sendKeys({{KEY_RIGHTCTRL, true}});
  ASSERT_TRUE(phaseBecomes(FnPhase::fnDownPending));
  scheduler->advance(0.3);
  EXPECT_EQ(manager.state()->phase, FnPhase::holdRecording);
  keyboard->sendKeys({{KEY_RIGHTCTRL, false}});
  ASSERT_TRUE(phaseBecomes(FnPhase::idle));
  EXPECT_EQ(log, "start stop ");

  keyboard->sendKeys({{KEY_RIGHTCTRL, true}});
  ASSERT_TRUE(phaseBecomes(FnPhase::fnDownPending));
  keyboard->sendKeys({{KEY_A, true}, {KEY_A, false}});  // Ctrl+A: a shortcut, not a gesture
  ASSERT_TRUE(phaseBecomes(FnPhase::idle));
  keyboard->sendKeys({{KEY_RIGHTCTRL, false}});
  // Goes well past the 0.3 s threshold: a hold timer left over from the cancelled press would add
  // a second "start ".
  scheduler->advance(1);
  EXPECT_EQ(log, "start stop ");
}

}  // namespace
}  // namespace parlavo
