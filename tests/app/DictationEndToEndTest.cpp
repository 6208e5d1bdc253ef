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
    if (!fs::exists(test::ParlavoProgram::binary())) GTEST_SKIP() << "parlavo is not built";
    pulse_ = std::make_unique<testsupport::PulseAudioServer>();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->failure();

    parlavo_.serveModel({{"triggerKey", "KEY_RIGHTCTRL"}});
    ASSERT_EQ(testsupport::runProgram({"espeak-ng", "-w", speech(), "Dictation works end to end."}), 0);
    showFocusedField();
    ownClipboard();
    parlavo_.start({"QT_QPA_PLATFORM=xcb"});
    ASSERT_TRUE(parlavo_.logSays("Model base is ready", 120000)) << "parlavo never loaded the model";
    ASSERT_TRUE(parlavo_.logSays("Dictation key: Right Ctrl", 1000));
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "parlavo log:\n" << parlavo_.log() << std::endl;
  }

  std::string speech() const { return folder_.file("speech.wav"); }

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

  void pressKey(bool down) { keyboard_->sendKeys({{KEY_RIGHTCTRL, down}}); }

  testsupport::TemporaryFolder folder_{"parlavo-e2e-speech"};
  std::unique_ptr<testsupport::PulseAudioServer> pulse_;
  test::ParlavoProgram parlavo_;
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
  fs::path recording = parlavo_.recordings() / "recording-1.f32";
  ASSERT_TRUE(test::processEventsUntil([&] { return fs::exists(recording); }, 5000)) << "the recording never stopped";
  std::vector<float> samples = parlavo_.recording();
  double speechSeconds = double(fs::file_size(speech()) - 44) / 2 / 22050;
  EXPECT_GE(samples.size(), std::size_t(speechSeconds * 16000));
  EXPECT_LE(samples.size(), std::size_t((heldSeconds - 0.3 + 0.2) * 16000));
  // The same engine, options and cleaning over exactly those samples give exactly the pasted text.
  QString expected = parlavo_.engineText(samples);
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
  EXPECT_EQ(parlavo_.log().find("Transcription failed"), std::string::npos);
}

}  // namespace
}  // namespace parlavo
