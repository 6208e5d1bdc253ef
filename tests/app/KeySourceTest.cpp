/*
 * Checks how raw evdev input events become key presses and releases, and that a held key with
 * auto-repeat makes one recording. Hand-built event streams pass through decodeKeyEvent, and in
 * the hold test on through handleKeyEvent into a gesture state with a manual clock, so these tests
 * need no device. The last test tries the evdev source itself and is skipped where a keyboard can
 * be read.
 */
#include "app/KeySource.h"

#include "app/HotkeyManager.h"
#include "app/ManualScheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace parlavo {
namespace {

// Value-initialises the event, so its timestamp is zero; these tests take time from the scheduler
// instead.
input_event makeEvent(unsigned short type, unsigned short code, int value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

// Drops events that decode to nothing and keeps the order of the rest.
std::vector<KeyEvent> decodeAll(const std::vector<input_event>& stream) {
  std::vector<KeyEvent> keys;
  for (const auto& event : stream)
    if (auto key = decodeKeyEvent(event)) keys.push_back(*key);
  return keys;
}

// What a laptop keyboard and a mouse deliver while Fn is held, A is typed and buttons are clicked.
const std::vector<input_event> kHeldFnStream = {
    makeEvent(EV_MSC, MSC_SCAN, 0x70), makeEvent(EV_KEY, KEY_FN, 1),  makeEvent(EV_SYN, SYN_REPORT, 0),
    makeEvent(EV_KEY, KEY_FN, 2),      makeEvent(EV_SYN, SYN_REPORT, 0),
    makeEvent(EV_KEY, BTN_LEFT, 1),    makeEvent(EV_REL, REL_X, 5),    makeEvent(EV_KEY, BTN_LEFT, 0),
    makeEvent(EV_KEY, KEY_A, 1),       makeEvent(EV_KEY, KEY_A, 2),    makeEvent(EV_KEY, KEY_A, 0),
    makeEvent(EV_KEY, BTN_TRIGGER_HAPPY1, 1), makeEvent(EV_LED, LED_CAPSL, 1),
    makeEvent(EV_KEY, KEY_FN, 2),      makeEvent(EV_KEY, KEY_FN, 0),   makeEvent(EV_SYN, SYN_REPORT, 0),
};

// Sixteen events shrink to four. Value 1 is a press, 0 a release and 2 an auto-repeat, which is
// dropped. Mouse and joystick buttons also arrive as EV_KEY, and BTN_LEFT (272) lies between KEY_A
// (30) and KEY_FN (464), so a single upper limit on the code could not tell them apart.
TEST(KeySourceTest, DecodesOnlyKeyboardPressesAndReleases) {
  std::vector<KeyEvent> expected = {{KEY_FN, true}, {KEY_A, true}, {KEY_A, false}, {KEY_FN, false}};
  EXPECT_EQ(decodeAll(kHeldFnStream), expected);
}

TEST(KeySourceTest, EvdevHoldWithRepeatsRecordsOnce) {
  auto scheduler = std::make_shared<test::ManualScheduler>();
  // Never started, and its factory yields no source; it is here to carry the callbacks for the
  // state built by hand below.
  HotkeyManager manager({[] { return true; }, [] { return std::unique_ptr<KeySource>(); }, scheduler,
                         [](const KeySource&) { return KEY_FN; }});
  std::string log;
  manager.onRecordStart = [&] { log += "start "; };
  manager.onRecordStop = [&] { log += "stop "; };
  auto state = std::make_shared<FnKeyState>(&manager, scheduler, KEY_FN);
  auto feed = [&](const std::vector<input_event>& stream) {
    for (const auto& key : decodeAll(stream)) handleKeyEvent(state, key);
  };

  feed({makeEvent(EV_KEY, KEY_FN, 1), makeEvent(EV_SYN, SYN_REPORT, 0)});
  scheduler->advance(0.3);
  // The repeats arrive while recording is under way; had they decoded as presses, they would have
  // reached the gesture state as new ones.
  feed({makeEvent(EV_KEY, KEY_FN, 2), makeEvent(EV_KEY, KEY_FN, 2), makeEvent(EV_SYN, SYN_REPORT, 0)});
  EXPECT_EQ(log, "start ");
  feed({makeEvent(EV_KEY, KEY_FN, 0), makeEvent(EV_SYN, SYN_REPORT, 0)});
  EXPECT_EQ(log, "start stop ");
  EXPECT_EQ(state->phase, FnPhase::idle);
}

// The result depends on the machine, so the test runs only where no keyboard device is readable;
// start() must then report failure by returning false.
TEST(KeySourceTest, EvdevSourceWithoutReadableKeyboardDoesNotStart) {
  if (EvdevKeySource::available()) GTEST_SKIP() << "This machine has a readable keyboard device";
  EvdevKeySource source;
  EXPECT_FALSE(source.start([](const KeyEvent&) {}));
}

}  // namespace
}  // namespace parlavo
