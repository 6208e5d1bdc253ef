// The whole of a dictation with the real parlavo program on Wayland: a headless sway, the real portal
// front-end with a test backend for the dictation shortcut, PulseAudio with a null sink as the
// microphone, a local Hub server holding a generated model, and private home and XDG folders. The
// user's side is a focused Qt Wayland text field in a process of its own, owning a clipboard of two
// formats; this process holds the shortcut through the portal while speech plays into the microphone.
// Also here: the same program on a compositor without data-control, a virtual keyboard or layer shell
// (a headless weston), where it types through the RemoteDesktop portal, and where not even a portal
// serves, where it says what is missing.

#include "app/DictationFixtures.h"
#include "app/KeyInjector.h"
#include "app/TranscriptionService.h"
#include "app/VirtualKeyboard.h"
#include "app/WaylandConnection.h"
#include "support/PulseAudioServer.h"
#include "wayland/support/PortalTestBackend.h"
#include "wayland/support/TextFieldClient.h"
#include "wayland/support/WaylandTestEnvironment.h"
#include "wayland/support/WestonServer.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace parlavo {
namespace {

namespace fs = std::filesystem;
using test::SwayServer;

const QByteArray kBinaryFormat = "application/x-parlavo-test";
const QByteArray kBinaryBytes("\x00\x01\xfe\xff parlavo", 12);
const QByteArray kUserText = "what the user had copied";

// The pixels lighter than the bare background in the bottom band of the screen: the indicator's capsule.
QRect indicatorArea() {
  QImage screen = test::WaylandTestEnvironment::instance->sway().screenshot();
  if (screen.isNull()) return {};
  int background = qGray(screen.pixel(0, 0));
  QRect area;
  for (int y = SwayServer::kHeight - 150; y < SwayServer::kHeight; ++y)
    for (int x = 0; x < SwayServer::kWidth; ++x)
      if (qGray(screen.pixel(x, y)) > background + 12) area |= QRect(x, y, 1, 1);
  return area;
}

class WaylandDictationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLAVO_REQUIRE_WAYLAND();
    for (const char* program : {"espeak-ng", "paplay", "node", "wl-paste", "grim"})
      if (!testsupport::hasProgram(program)) GTEST_SKIP() << program << " is not installed";
    if (!fs::exists(test::ParlavoProgram::binary())) GTEST_SKIP() << "parlavo is not built";
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "parlavo log:\n" << parlavo_.log() << std::endl;
  }

  std::string speech() const { return folder_.file("speech.wav"); }

  // Starts parlavo on the compositor at `waylandDisplay`.
  void startParlavo(const std::string& waylandDisplay) {
    parlavo_.start({"WAYLAND_DISPLAY=" + waylandDisplay, "QT_QPA_PLATFORM=wayland"});
  }

  // Serves the model, makes the speech, starts parlavo on `waylandDisplay` and waits until it can dictate
  // with the portal's shortcut.
  void launchForDictation(const std::string& waylandDisplay) {
    parlavo_.serveModel();
    ASSERT_EQ(testsupport::runProgram({"espeak-ng", "-w", speech(), "Dictation works end to end."}), 0);
    startParlavo(waylandDisplay);
    ASSERT_TRUE(parlavo_.logSays("Model base is ready", 120000)) << "parlavo never loaded the model";
    ASSERT_TRUE(parlavo_.logSays("Dictation key: desktop shortcut (Ctrl+Alt+D)", 5000));
  }

  // Holds the shortcut through the portal while the speech plays, then releases it; answers how long it
  // was held. `whileHeld` runs once the press went out.
  double holdShortcutWhileSpeaking(test::PortalTestBackend& portal, testsupport::PulseAudioServer& pulse,
                                   const std::function<void()>& whileHeld = {}) {
    auto pressed = std::chrono::steady_clock::now();
    EXPECT_TRUE(portal.pressShortcut(true));
    if (whileHeld) whileHeld();
    EXPECT_TRUE(pulse.startPlaying(speech()));
    std::optional<int> played;
    EXPECT_TRUE(test::processEventsUntil([&] { return (played = pulse.playbackResult()).has_value(); }, 20000));
    EXPECT_EQ(played, 0) << "paplay failed";
    test::processEventsFor(300);
    EXPECT_TRUE(portal.pressShortcut(false));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  }

  // What the engine makes of the first recording parlavo captured, which holds the whole speech and is
  // no longer than the key was held.
  QString engineText(double heldSeconds) {
    EXPECT_TRUE(test::processEventsUntil([&] { return fs::exists(parlavo_.recordings() / "recording-1.f32"); }, 5000))
        << "the recording never stopped";
    std::vector<float> samples = parlavo_.recording();
    double speechSeconds = double(fs::file_size(speech()) - 44) / 2 / 22050;
    EXPECT_GE(samples.size(), std::size_t(speechSeconds * 16000));
    EXPECT_LE(samples.size(), std::size_t((heldSeconds - 0.3 + 0.2) * 16000));
    QString text = parlavo_.engineText(samples);
    EXPECT_FALSE(text.isEmpty()) << "the generated model says nothing for this recording";
    return text;
  }

  // The field's clipboard as another client reads it: all three types the field offers.
  std::vector<std::optional<QByteArray>> userClipboard() {
    return {test::pasteFromClipboard("text/plain"), test::pasteFromClipboard("text/plain;charset=utf-8"),
            test::pasteFromClipboard(kBinaryFormat)};
  }

  testsupport::TemporaryFolder folder_{"parlavo-wayland-e2e"};
  test::ParlavoProgram parlavo_;
};

TEST_F(WaylandDictationEndToEndTest, HoldingTheDesktopShortcutWhileSpeakingPastesIntoTheFocusedField) {
  testsupport::PulseAudioServer pulse;
  if (!pulse.running()) GTEST_SKIP() << pulse.failure();
  test::PortalTestBackend portal;
  ASSERT_TRUE(portal.running()) << portal.failure();
  launchForDictation(test::WaylandTestEnvironment::instance->sway().socket());
  if (HasFatalFailure()) return;
  std::string log = parlavo_.log();
  EXPECT_NE(log.find("Pasting: clipboard"), std::string::npos);
  EXPECT_NE(log.find("Indicator: layer-shell overlay"), std::string::npos);

  // The user's window, and a keyboard of this test's own to give it its first input event.
  auto connection = WaylandConnection::open();
  ASSERT_NE(connection, nullptr);
  auto keyboard = VirtualKeyboard::create(*connection);
  test::TextFieldClient field({{"text/plain", kUserText}, {kBinaryFormat, kBinaryBytes}});
  ASSERT_TRUE(field.waitUntilReady(*keyboard)) << field.errors().toStdString();
  auto clipboardBefore = userClipboard();
  ASSERT_EQ(clipboardBefore[2], kBinaryBytes);

  QRect indicator;
  double heldSeconds = holdShortcutWhileSpeaking(portal, pulse, [&] {
    EXPECT_TRUE(test::processEventsUntil([&] { return (indicator = indicatorArea()).isValid(); }))
        << "no recording indicator after holding the shortcut";
  });

  // Centred, and its bottom 40 px up; the light part ends a little higher, where the shadow below
  // darkens the translucent capsule (WaylandInsertionTest checks the placement pixel for pixel).
  EXPECT_NEAR(indicator.center().x(), SwayServer::kWidth / 2.0, 1.5);
  EXPECT_LE(indicator.bottom() + 1, SwayServer::kHeight - 40);
  EXPECT_GE(indicator.bottom() + 1, SwayServer::kHeight - 40 - 24);

  ASSERT_TRUE(test::processEventsUntil([&] { return !field.text().isEmpty(); }, 180000)) << "nothing was pasted";
  EXPECT_EQ(field.text(), engineText(heldSeconds));

  EXPECT_TRUE(test::processEventsUntil([&] { return !indicatorArea().isValid(); }, 4000))
      << "the indicator stays after the done delay";
  EXPECT_TRUE(test::processEventsUntil([&] { return userClipboard() == clipboardBefore; }, 3000));
  EXPECT_EQ(userClipboard(), clipboardBefore) << "every format is back byte for byte";
  EXPECT_FALSE(field.lostFocus());

  // New keys for the shortcut in the desktop's settings reach the app.
  portal.changeTrigger("Super+D");
  EXPECT_TRUE(parlavo_.logSays("changed in the desktop's settings: desktop shortcut (Super+D)", 5000));
  EXPECT_EQ(parlavo_.log().find("Transcription failed"), std::string::npos);
}

// The text as typed keysyms spell it.
QString typedText(const std::vector<uint32_t>& keysyms) {
  QString text;
  for (uint32_t keysym : keysyms) {
    char32_t character = keysym == kKeysymReturn ? U'\n' : keysym == kKeysymTab ? U'\t' : char32_t(keysym & 0xffffff);
    text += QString::fromUcs4(&character, 1);
  }
  return text;
}

// Without data-control or a virtual keyboard (as on GNOME) the text goes through the RemoteDesktop
// portal; without layer shell and off XWayland the indicator stays hidden rather than take focus.
TEST_F(WaylandDictationEndToEndTest, WithoutDataControlTheTextIsTypedThroughTheRemoteDesktopPortal) {
  test::WestonServer weston;
  if (!weston.running()) GTEST_SKIP() << weston.failure();
  testsupport::PulseAudioServer pulse;
  if (!pulse.running()) GTEST_SKIP() << pulse.failure();
  test::PortalTestBackend portal;
  ASSERT_TRUE(portal.running()) << portal.failure();
  launchForDictation(weston.socket());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(parlavo_.logSays("The desktop allowed typing through its remote desktop portal", 5000));
  std::string log = parlavo_.log();
  EXPECT_NE(log.find("Typing: desktop portal"), std::string::npos);
  EXPECT_NE(log.find("Indicator: hidden"), std::string::npos);

  // Without an indicator on screen, the microphone's stream shows that the recording runs.
  double heldSeconds = holdShortcutWhileSpeaking(portal, pulse, [&] {
    std::string streams;
    EXPECT_TRUE(test::processEventsUntil([&] {
      return pulse.pactl({"list", "short", "source-outputs"}, &streams) && !streams.empty();
    })) << "parlavo never opened the microphone";
  });
  QString expected = engineText(heldSeconds);
  ASSERT_FALSE(expected.isEmpty());
  EXPECT_TRUE(test::processEventsUntil([&] { return typedText(portal.keysyms()) == expected; }, 180000))
      << typedText(portal.keysyms()).toStdString() << " != " << expected.toStdString();
  EXPECT_EQ(portal.remoteDesktopStarts(), 1);
}

// No shortcut portal, no readable keyboard device, nothing to insert text with: the app says what is
// missing instead of failing silently.
TEST_F(WaylandDictationEndToEndTest, WithoutPortalsOrDataControlTheAppSaysWhatIsMissing) {
  test::WestonServer weston;
  if (!weston.running()) GTEST_SKIP() << weston.failure();
  parlavo_.serveModel();
  startParlavo(weston.socket());
  ASSERT_TRUE(parlavo_.logSays("Indicator: hidden", 20000));
  std::string log = parlavo_.log();
  EXPECT_NE(log.find("Pasting: not possible in this session"), std::string::npos);
  EXPECT_EQ(log.find("Dictation key:"), std::string::npos) << "no key can be heard in this session";
}

}  // namespace
}  // namespace parlavo
