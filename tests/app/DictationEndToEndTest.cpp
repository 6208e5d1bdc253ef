// The whole of a dictation with the real parlavo program: a private X display, PulseAudio with a null sink
// as the microphone, a local Hub server holding a generated model, and private home and XDG folders.
// This test process plays the user's side: it holds a focused text field, owns the clipboard with two
// formats, holds the dictation key through XTest while speech plays into the microphone, and checks
// what arrives.

#include "app/AppTestEnvironment.h"
#include "app/DictationFixtures.h"
#include "app/KeyInjector.h"
#include "app/TranscriptionService.h"
#include "support/HubServer.h"
#include "support/PulseAudioServer.h"
#include "support/TestProcess.h"
#include "support/TokenizerTestData.h"
#include "tools/TestModelGenerator.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QSettings>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <fstream>
#include <sstream>

namespace parlavo {
namespace {

namespace fs = std::filesystem;

using test::readFile;
using test::readSamples;
using test::writeConfidentCheckpoint;

const QByteArray kBinaryFormat = "application/x-parlavo-test";
const QByteArray kBinaryBytes("\x00\x01\xfe\xff parlavo", 12);

// The geometry of a visible top-level window with this title, through xdotool: x, y, width, height.
std::optional<QRect> visibleWindow(const std::string& title) {
  std::string ids;
  if (testsupport::runProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &ids) != 0)
    return std::nullopt;
  std::string id = ids.substr(0, ids.find('\n'));
  std::string shell;
  if (id.empty() || testsupport::runProgram({"xdotool", "getwindowgeometry", "--shell", id}, &shell) != 0)
    return std::nullopt;
  std::map<std::string, int> values;
  std::istringstream lines(shell);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

class DictationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLAVO_REQUIRE_DISPLAY();
    for (const char* program : {"espeak-ng", "paplay", "xdotool", "node"})
      if (!testsupport::hasProgram(program)) GTEST_SKIP() << program << " is not installed";
    parlavo_ = VELTRAN_BINARY_DIR "/app/parlavo";
    if (!fs::exists(parlavo_)) GTEST_SKIP() << "parlavo is not built";
    pulse_ = std::make_unique<testsupport::PulseAudioServer>();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->failure();

    // Peaked enough that sampling at the fallback temperatures picks what greedy decoding would, so the
    // gibberish it says is the same in parlavo and here.
    writeConfidentCheckpoint(hubRoot() / "openai/whisper-base", /*seed=*/1, /*gain=*/32);
    hub_ = std::make_unique<testsupport::HubServer>(hubRoot());
    hub_->start();
    ASSERT_EQ(testsupport::runProgram({"espeak-ng", "-w", speech(), "Dictation works end to end."}), 0);
    writeParlavoSettings();
    showFocusedField();
    ownClipboard();
    startParlavo();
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

  void writeParlavoSettings() {
    QSettings settings(QString::fromStdString((home() / ".config/Parlavo/Parlavo.conf").string()), QSettings::IniFormat);
    settings.setValue("hasCompletedOnboarding", true);
    settings.setValue("triggerKey", "KEY_RIGHTCTRL");
    settings.setValue("modelEndpoint", QString::fromStdString(hub_->endpoint()));
    settings.setValue("debug/recordingsFolder", QString::fromStdString(recordings().string()));
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
  }

  void showFocusedField() {
    field_ = std::make_unique<QLineEdit>();
    field_->setWindowTitle("Dictation target");
    field_->resize(600, 40);
    field_->show();
    field_->activateWindow();
    field_->setFocus();
    ASSERT_TRUE(test::processEventsUntil([&] { return field_->isActiveWindow() && field_->hasFocus(); }));
    QObject::connect(qApp, &QApplication::focusChanged, [this](QWidget*, QWidget* now) {
      if (now != field_.get()) focusLost_ = true;
    });
  }

  void ownClipboard() {
    auto* mime = new QMimeData;
    mime->setData("text/plain", "what the user had copied");
    mime->setData(kBinaryFormat, kBinaryBytes);
    QApplication::clipboard()->setMimeData(mime);
  }

  // The two formats as another client reads them now: this process only owns them until parlavo pastes.
  std::pair<QByteArray, QByteArray> clipboardFormats() {
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime) return {};
    return {mime->data("text/plain"), mime->data(kBinaryFormat)};
  }

  void startParlavo() {
    std::string h = home().string();
    parlavoPid_ = testsupport::startProgram(
        {"env", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
         "XDG_CACHE_HOME=" + h + "/.cache", "QT_QPA_PLATFORM=xcb", "sh", "-c",
         "exec \"$0\" >\"$1\" 2>&1", parlavo_.string(), logFile().string()});
    ASSERT_GT(parlavoPid_, 0);
    ASSERT_TRUE(logSays("Model base is ready", 120000)) << "parlavo never loaded the model";
    ASSERT_TRUE(logSays("Dictation key: Right Ctrl", 1000));
  }

  bool logSays(const std::string& text, int timeoutMs) {
    return test::processEventsUntil([&] { return readFile(logFile()).find(text) != std::string::npos; }, timeoutMs);
  }

  void pressKey(bool down) { keyboard_->sendKeys({{KEY_RIGHTCTRL, down}}); }

  testsupport::TemporaryFolder folder_{"parlavo-e2e"};
  std::unique_ptr<testsupport::PulseAudioServer> pulse_;
  std::unique_ptr<testsupport::HubServer> hub_;
  fs::path parlavo_;
  pid_t parlavoPid_ = -1;
  std::unique_ptr<QLineEdit> field_;
  bool focusLost_ = false;
  std::unique_ptr<XTestKeyInjector> keyboard_ = XTestKeyInjector::open();
};

TEST_F(DictationEndToEndTest, HoldingTheKeyWhileSpeakingPastesTheTranscriptionIntoTheFocusedField) {
  auto clipboardBefore = clipboardFormats();
  ASSERT_EQ(clipboardBefore.second, kBinaryBytes);

  auto pressed = std::chrono::steady_clock::now();
  pressKey(true);
  std::optional<QRect> indicator;
  ASSERT_TRUE(test::processEventsUntil([&] { return (indicator = visibleWindow("Parlavo indicator")).has_value(); }))
      << "no recording indicator after holding the key";
  ASSERT_TRUE(pulse_->startPlaying(speech()));
  ASSERT_TRUE(test::processEventsUntil([&] { return pulse_->playbackResult().has_value(); }, 20000));
  test::processEventsFor(300);
  pressKey(false);
  double heldSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();

  QRect screen = QApplication::primaryScreen()->geometry();
  EXPECT_NEAR(indicator->center().x(), screen.center().x(), 1);
  EXPECT_EQ(indicator->y() + indicator->height(), screen.height() - 40);

  ASSERT_TRUE(test::processEventsUntil([&] { return !field_->text().isEmpty(); }, 180000)) << "nothing was pasted";
  QString pasted = field_->text();
  EXPECT_TRUE(visibleWindow("Parlavo indicator").has_value()) << "the done state shows the text";

  // What parlavo captured: the recording, no more than the key was held.
  fs::path recording = recordings() / "recording-1.f32";
  ASSERT_TRUE(test::processEventsUntil([&] { return fs::exists(recording); }, 5000)) << "the recording never stopped";
  std::vector<float> samples = readSamples(recording);
  double speechSeconds = double(fs::file_size(speech()) - 44) / 2 / 22050;
  EXPECT_GE(samples.size(), std::size_t(speechSeconds * 16000));
  EXPECT_LE(samples.size(), std::size_t((heldSeconds - 0.3 + 0.2) * 16000));
  // The same engine, options and cleaning over exactly those samples give exactly the pasted text.
  VeltranSpeechEngines engines;
  auto engine = engines.create(home() / ".local/share/com.parlavo.app/Models/converted/openai_whisper-base",
                               {"quorvaneinc/veltran-coreml", hub_->endpoint()});
  QString expected = TranscriptionService::finalText(
      engine->transcribe(samples, TranscriptionService::decodingOptions(), {}), true);
  ASSERT_FALSE(expected.isEmpty()) << "the generated model says nothing for this recording";

  EXPECT_EQ(pasted, expected);
  EXPECT_TRUE(test::processEventsUntil([&] { return !visibleWindow("Parlavo indicator"); }, 3000))
      << "the indicator stays after the done delay";
  // The restore reaches this process as a selection change it has to handle first.
  test::processEventsUntil([&] { return clipboardFormats() == clipboardBefore; }, 3000);
  EXPECT_EQ(clipboardFormats(), clipboardBefore) << "both formats are back byte for byte";
  EXPECT_FALSE(focusLost_);
  EXPECT_TRUE(field_->hasFocus() && field_->isActiveWindow());

  // A 0.35 s tap starts a recording too short to transcribe: nothing more is pasted.
  pressKey(true);
  test::processEventsFor(350);
  pressKey(false);
  test::processEventsFor(1500);
  EXPECT_EQ(field_->text(), pasted);
  EXPECT_TRUE(test::processEventsUntil([&] { return !visibleWindow("Parlavo indicator"); }, 3000))
      << "the indicator stays after a tap";
  EXPECT_EQ(clipboardFormats(), clipboardBefore);
  EXPECT_EQ(readFile(logFile()).find("Transcription failed"), std::string::npos);
}

}  // namespace
}  // namespace parlavo
