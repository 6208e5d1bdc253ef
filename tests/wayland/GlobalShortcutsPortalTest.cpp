// The dictation key as the desktop's shortcut, through the real portal front-end and a test backend:
// the shortcut is bound once, its presses and releases drive the same gestures as a key, and new keys
// chosen in the desktop's settings are announced.

#include "app/GlobalShortcutsPortal.h"
#include "app/HotkeyManager.h"
#include "app/ManualScheduler.h"
#include "wayland/support/PortalTestBackend.h"
#include "wayland/support/WaylandTestEnvironment.h"

#include <gtest/gtest.h>

namespace parlavo {
namespace {

TEST(GlobalShortcutsPortalTest, ShortcutDrivesHoldAndHandsFreeAndFollowsNewKeys) {
  PARLAVO_REQUIRE_WAYLAND();
  test::PortalTestBackend backend;
  ASSERT_TRUE(backend.running()) << backend.failure();
  ASSERT_TRUE(GlobalShortcutsPortal::available());

  auto scheduler = std::make_shared<test::ManualScheduler>();
  HotkeyManager manager(HotkeyManager::Platform{
      [] { return true; }, [] { return std::make_unique<GlobalShortcutsKeySource>(); }, scheduler,
      [](const KeySource& source) { return source.defaultTriggerKey(); }});
  std::vector<std::string> calls;
  manager.onRecordStart = [&] { calls.push_back("start"); };
  manager.onRecordStop = [&] { calls.push_back("stop"); };
  manager.start();
  ASSERT_TRUE(manager.isInstalled());
  EXPECT_EQ(manager.activeTriggerLabel(), "desktop shortcut (being set up)");
  GlobalShortcutsPortal& portal = GlobalShortcutsPortal::shared();
  ASSERT_TRUE(test::processEventsUntil([&] { return portal.state() == GlobalShortcutsPortal::State::bound; }));
  EXPECT_EQ(manager.activeTriggerLabel(), "desktop shortcut (Ctrl+Alt+D)");

  // Delivers one press or release and lets it arrive: once the phase changes, or, for one that changes
  // nothing, after a moment.
  auto press = [&](bool down, bool changesPhase = true) {
    ASSERT_TRUE(backend.pressShortcut(down));
    FnPhase before = manager.state()->phase;
    test::processEventsUntil([&] { return manager.state()->phase != before; }, changesPhase ? 5000 : 200);
  };
  // Hold: recording while held.
  press(true);
  scheduler->advance(0.3);
  press(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
  // Double press: hands-free until the next press; the release after it changes nothing.
  press(true);
  press(false);
  press(true);
  press(false, /*changesPhase=*/false);
  EXPECT_EQ(calls.size(), 3u);
  press(true);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop", "start", "stop"}));

  // Restarting the monitor keeps the one session: no second binding.
  manager.start();
  test::processEventsFor(100);
  EXPECT_EQ(backend.bindings(), 1);

  int changes = 0;
  QObject::connect(&portal, &GlobalShortcutsPortal::changed, [&] { ++changes; });
  backend.changeTrigger("Super+D");
  ASSERT_TRUE(test::processEventsUntil([&] { return changes == 1; }));
  EXPECT_EQ(manager.activeTriggerLabel(), "desktop shortcut (Super+D)");
}

}  // namespace
}  // namespace parlavo
