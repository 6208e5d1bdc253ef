// The whole of a dictation with the real parlavo program on Wayland: a headless sway, the real portal
// front-end with a test backend for the dictation shortcut, PulseAudio with a null sink as the
// microphone, a local Hub server holding a generated model, and private home and XDG folders. The
// user's side is a focused Qt Wayland text field in a process of its own, owning a clipboard of two
// formats; this process holds the shortcut through the portal while speech plays into the microphone.
// Also here: the same program where the session offers no shortcut portal, which falls back and says so.

#include "app/DictationFixtures.h"
#include "app/TranscriptionService.h"
#include "app/VirtualKeyboard.h"
#include "app/WaylandConnection.h"
#include "support/HubServer.h"
#include "support/PulseAudioServer.h"
#include "wayland/support/PortalTestBackend.h"
#include "wayland/support/TextFieldClient.h"
#include "wayland/support/WaylandTestEnvironment.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace parlavo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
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
    parlavo_ = VELTRAN_BINARY_DIR "/app/parlavo";
    if (!fs::exists(parlavo_)) GTEST_SKIP() << "parlavo is not built";
  }

  void TearDown() override {
    if (parlavoPid_ > 0) testsupport::stopProgram(parlavoPid_);
    if (HasFailure()) std::cout << "parlavo log:\n" << readFile(logFile()) << std::endl;
  }

  fs::path hubRoot() const { return folder_.path() / "hub"; }
  fs::path home() const { return folder_.path() / "home"; }
  fs::path recordings() const { return folder_.path() / "recordings"; }
  fs::path logFile() const { return folder_.path() / "parlavo.log"; }
  std::string speech() const { return folder_.file("speech.wav"); }

  void serveModel() {
    test::writeConfidentCheckpoint(hubRoot() / "openai/whisper-base", /*seed=*/1, /*gain=*/32);
    hub_ = std::make_unique<testsupport::HubServer>(hubRoot());
    hub_->start();
    QSettings settings(QString::fromStdString((home() / ".config/Parlavo/Parlavo.conf").string()), QSettings::IniFormat);
    settings.setValue("hasCompletedOnboarding", true);
    settings.setValue("modelEndpoint", QString::fromStdString(hub_->endpoint()));
    settings.setValue("debug/recordingsFolder", QString::fromStdString(recordings().string()));
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
  }

  void startParlavo() {
    std::string h = home().string();
    parlavoPid_ = testsupport::startProgram(
        {"env", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
         "XDG_CACHE_HOME=" + h + "/.cache", "QT_QPA_PLATFORM=wayland", "sh", "-c", "exec \"$0\" >\"$1\" 2>&1",
         parlavo_.string(), logFile().string()});
    ASSERT_GT(parlavoPid_, 0);
  }

  bool logSays(const std::string& text, int timeoutMs) {
    return test::processEventsUntil([&] { return readFile(logFile()).find(text) != std::string::npos; }, timeoutMs);
  }

  // The field's clipboard as another client reads it: all three types the field offers.
  std::vector<std::optional<QByteArray>> userClipboard() {
    return {test::pasteFromClipboard("text/plain"), test::pasteFromClipboard("text/plain;charset=utf-8"),
            test::pasteFromClipboard(kBinaryFormat)};
  }

  testsupport::TemporaryFolder folder_{"parlavo-wayland-e2e"};
  std::unique_ptr<testsupport::HubServer> hub_;
  fs::path parlavo_;
  pid_t parlavoPid_ = -1;
};

TEST_F(WaylandDictationEndToEndTest, HoldingTheDesktopShortcutWhileSpeakingPastesIntoTheFocusedField) {
  testsupport::PulseAudioServer pulse;
  if (!pulse.running()) GTEST_SKIP() << pulse.failure();
  test::PortalTestBackend portal;
  ASSERT_TRUE(portal.running()) << portal.failure();
  serveModel();
  ASSERT_EQ(testsupport::runProgram({"espeak-ng", "-w", speech(), "Dictation works end to end."}), 0);
  startParlavo();
  ASSERT_TRUE(logSays("Model base is ready", 120000)) << "parlavo never loaded the model";
  ASSERT_TRUE(logSays("Dictation key: desktop shortcut (Ctrl+Alt+D)", 5000));
  std::string log = readFile(logFile());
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

  auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(portal.pressShortcut(true));
  QRect indicator;
  ASSERT_TRUE(test::processEventsUntil([&] { return (indicator = indicatorArea()).isValid(); }))
      << "no recording indicator after holding the shortcut";
  ASSERT_TRUE(pulse.startPlaying(speech()));
  ASSERT_TRUE(test::processEventsUntil([&] { return pulse.playbackResult().has_value(); }, 20000));
  test::processEventsFor(300);
  ASSERT_TRUE(portal.pressShortcut(false));
  double heldSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();

  // Centred, and its bottom 40 px up; the light part ends a little higher, where the shadow below
  // darkens the translucent capsule (WaylandInsertionTest checks the placement pixel for pixel).
  EXPECT_NEAR(indicator.center().x(), SwayServer::kWidth / 2.0, 1.5);
  EXPECT_LE(indicator.bottom() + 1, SwayServer::kHeight - 40);
  EXPECT_GE(indicator.bottom() + 1, SwayServer::kHeight - 40 - 24);

  ASSERT_TRUE(test::processEventsUntil([&] { return !field.text().isEmpty(); }, 180000)) << "nothing was pasted";
  QString pasted = field.text();

  fs::path recording = recordings() / "recording-1.f32";
  ASSERT_TRUE(test::processEventsUntil([&] { return fs::exists(recording); }, 5000)) << "the recording never stopped";
  std::vector<float> samples = test::readSamples(recording);
  double speechSeconds = double(fs::file_size(speech()) - 44) / 2 / 22050;
  EXPECT_GE(samples.size(), std::size_t(speechSeconds * 16000));
  EXPECT_LE(samples.size(), std::size_t((heldSeconds - 0.3 + 0.3) * 16000));
  VeltranSpeechEngines engines;
  auto engine = engines.create(home() / ".local/share/com.parlavo.app/Models/converted/openai_whisper-base",
                               {"quorvaneinc/veltran-coreml", hub_->endpoint()});
  QString expected = TranscriptionService::finalText(
      engine->transcribe(samples, TranscriptionService::decodingOptions(), {}), true);
  ASSERT_FALSE(expected.isEmpty()) << "the generated model says nothing for this recording";
  EXPECT_EQ(pasted, expected);

  EXPECT_TRUE(test::processEventsUntil([&] { return !indicatorArea().isValid(); }, 4000))
      << "the indicator stays after the done delay";
  EXPECT_TRUE(test::processEventsUntil([&] { return userClipboard() == clipboardBefore; }, 3000));
  EXPECT_EQ(userClipboard(), clipboardBefore) << "every format is back byte for byte";
  EXPECT_FALSE(field.lostFocus());

  // New keys for the shortcut in the desktop's settings reach the app.
  portal.changeTrigger("Super+D");
  EXPECT_TRUE(logSays("changed in the desktop's settings: desktop shortcut (Super+D)", 5000));
  EXPECT_EQ(readFile(logFile()).find("Transcription failed"), std::string::npos);
}

// No shortcut portal, no readable keyboard device: there is no dictation key, and the app says so and
// how it would insert text, instead of failing silently.
TEST_F(WaylandDictationEndToEndTest, WithoutAShortcutPortalTheAppSaysWhatIsMissing) {
  test::PortalTestBackend portal(/*withGlobalShortcuts=*/false);
  ASSERT_TRUE(portal.running()) << portal.failure();
  serveModel();
  startParlavo();
  ASSERT_TRUE(logSays("Indicator: layer-shell overlay", 20000));
  std::string log = readFile(logFile());
  EXPECT_NE(log.find("Pasting: clipboard"), std::string::npos);
  EXPECT_EQ(log.find("Dictation key:"), std::string::npos) << "no key can be heard in this session";
}

}  // namespace
}  // namespace parlavo
