/*
 * Drives the app controller through whole dictations while the test plays the keyboard, the
 * microphone, the engine and the clock. The fixture builds the controller from services whose
 * fakes read from and write to fixture members, so a test steers by changing a member and checks
 * by reading one. A dictation runs from a key event through the recorder and the fake engine to
 * the fake clipboard and the paste keys. Two kinds of time stay apart: delays pass when the manual
 * scheduler is advanced, while background results arrive when Qt events are processed. Values that
 * launching copies into the services have to be set before it.
 */
#include "app/AppDelegate.h"

#include "app/SettingsView.h"

#include "app/AppTestEnvironment.h"
#include "app/FakeDevices.h"
#include "app/FakeSpeechEngines.h"
#include "app/ManualScheduler.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace parlavo {
namespace {

using test::FakeSpeechEngines;
using Kind = IndicatorState::Kind;

// The session clipboard as the text inserter sees it: what was put there, and what it holds now.
class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(std::vector<QString>& pasted) : pasted_(pasted) {}
  // Saving yields empty contents and restoring is ignored, so these tests check what was pasted
  // and not that the user's clipboard comes back.
  ClipboardContents save() const override { return {}; }
  bool putText(const QString& text) override {
    pasted_.push_back(text);
    return true;
  }
  void restore(const ClipboardContents&) override {}

 private:
  std::vector<QString>& pasted_;
};

class CountingInjector final : public KeyInjector {
 public:
  explicit CountingInjector(int& pastes) : pastes_(pastes) {}
  // Counts calls, not key events: one paste chord sent as several events in one vector adds 1.
  void sendKeys(const std::vector<KeyEvent>&) override { ++pastes_; }

 private:
  int& pastes_;
};

// The controller over real services whose platform edges are fakes: the keyboard, the microphone, the
// engine, the clipboard and key injection, the permission checks and the clock.
class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro skips by returning from SetUp, so it comes before anything that needs a display.
    // TearDown still runs after a skip, with no delegate made.
    PARLAVO_REQUIRE_DISPLAY();
    ASSERT_TRUE(folder_.isValid());
    // The redirection has to come before the first QSettings object, because it does not affect
    // existing ones. Without it the tests would clear the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path() + "/config");
    QSettings("Parlavo", "Parlavo").clear();
    // With the flag set, a launch opens no onboarding window. The first-run test removes it again.
    QSettings("Parlavo", "Parlavo").setValue("hasCompletedOnboarding", true);
  }

  void TearDown() override {
    // Runs a second time after the shutdown test, which has already called it, so terminating has
    // to tolerate being repeated.
    if (delegate_) delegate_->applicationWillTerminate();
    // The delegate goes while the permission manager, the output stream and the fakes are still
    // alive, since it and its services hold plain pointers and references to them.
    delegate_.reset();
  }

  // May be called again in one test, but only after the old delegate is reset: the first statement
  // replaces the permission manager that delegate points to.
  AppDelegate& launch() {
    // The checks read the members at each call, so a test can grant or take away access after the
    // launch.
    permissions_ = std::make_unique<PermissionManager>(PermissionManager::Checks{
        [this] { return keyboardAccess_; }, [this] { return microphoneAccess_.load(); }});
    test::processEventsFor(10);  // the first microphone check reports back
    AppDelegate::Services services;
    // The factory runs once per opened input, which lets a test prove that a recording went on in
    // one session instead of being restarted.
    services.audioRecorder = std::make_unique<AudioRecorder>([this] {
      ++microphone_.sessionsOpened;
      return std::make_unique<test::FakeInput>(microphone_);
    });
    services.transcriptionService = std::make_unique<TranscriptionService>(TranscriptionService::Platform{
        engines_, scheduler_, folder_.path().toStdString() + "/Models", {"owner/repo", "http://127.0.0.1:9"}});
    // Each installation makes a new key source over the same fake keyboard and reads the trigger
    // key from the settings again. A re-installed monitor therefore still hears the test's keys
    // and picks up a changed choice.
    services.hotkeyManager = std::make_unique<HotkeyManager>(HotkeyManager::Platform{
        [this] { return keyboardAccess_; },
        [this] { return std::make_unique<test::FakeKeySource>(keyboard_); }, scheduler_,
        [](const KeySource&) { return triggerKeyFromSettings(KEY_RIGHTCTRL); }});
    services.permissions = permissions_.get();
    // The inserter, the hotkey manager, the transcription service and the delegate share one
    // scheduler, so a single advance moves the delays of all four.
    services.textInserter = std::make_unique<TextInserter>(std::make_unique<FakeClipboard>(pasted_),
                                                           std::make_unique<CountingInjector>(pastes_), scheduler_);
    services.scheduler = scheduler_;
    services.output = &output_;
    services.recordingsFolder = recordingsFolder_;
    services.makeCaptureKeySource = [this] { return std::make_unique<test::FakeKeySource>(captureKeyboard_); };
    services.loginItem = std::make_shared<AutostartEntry>(folder_.path() + "/autostart/parlavo.desktop", "parlavo");
    services.openFolder = [](const QString&) {};
    services.mechanisms = mechanisms_;
    delegate_ = std::make_unique<AppDelegate>(std::move(services));
    delegate_->applicationDidFinishLaunching();
    return *delegate_;
  }

  // Launches and waits until the model is ready.
  AppDelegate& launchReady() {
    launch();
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a reference. After a timeout the test body still goes on.
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return delegate_->transcriptionService().modelState() == ModelState::ready(); }));
    return *delegate_;
  }

  // Holds the trigger key past the hold threshold: recording starts.
  void holdKey() {
    keyboard_.send(KEY_RIGHTCTRL, true);
    scheduler_->advance(0.3);
  }
  void releaseKey() { keyboard_.send(KEY_RIGHTCTRL, false); }
  // Recordings run at 16000 samples per second, so 8000 samples are half a second. The value sets
  // the loudness: samples of 1.0 show as level 1.0 in the indicator.
  void speak(std::size_t samples, float value = 0.2f) { microphone_.push(std::vector<float>(samples, value)); }

  // One hold gesture recording `samples` samples.
  void dictate(std::size_t samples) {
    holdKey();
    speak(samples);
    releaseKey();
  }

  bool panelVisible() const { return delegate_->indicatorPanel() && delegate_->indicatorPanel()->isVisible(); }
  // Needs an indicator that was shown before, because the panel pointer is null until then.
  IndicatorState panelState() const { return delegate_->indicatorPanel()->state(); }
  // Waits for the transcription job to come back to the main thread.
  bool becomesIdle() {
    return test::processEventsUntil([&] { return delegate_->appState() == AppState::idle; });
  }

  QTemporaryDir folder_;
  bool keyboardAccess_ = true;
  // Atomic because the microphone check runs off the main thread while the test changes the value.
  std::atomic<bool> microphoneAccess_{true};
  // Empty means that no recordings are written. Like mechanisms_, it is copied at launch, so a
  // later change has no effect on a running delegate.
  std::optional<std::filesystem::path> recordingsFolder_;
  std::unique_ptr<PermissionManager> permissions_;
  test::FakeMicrophone microphone_;
  test::FakeKeyboard keyboard_;
  test::FakeKeyboard captureKeyboard_;  // behind the windows' dictation-key choice
  std::optional<SessionMechanisms> mechanisms_;
  std::shared_ptr<FakeSpeechEngines> engines_ = std::make_shared<FakeSpeechEngines>();
  std::shared_ptr<test::ManualScheduler> scheduler_ = std::make_shared<test::ManualScheduler>();
  std::vector<QString> pasted_;
  int pastes_ = 0;
  std::ostringstream output_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppDelegateTest, HoldDictatesPastesShowsTheTextAndDismissesAfterTheDoneDelay) {
  auto& app = launchReady();
  engines_->setScript({.texts = {"Hello", "world"}});
  holdKey();
  EXPECT_EQ(app.appState(), AppState::recording);
  EXPECT_TRUE(panelVisible());
  EXPECT_EQ(panelState(), IndicatorState::recording(0));
  EXPECT_EQ(app.statusItem()->toolTip(), "Recording");

  // Exactly the shortest recording that is transcribed; the next test shows that 7999 samples are
  // dropped.
  speak(8000);
  releaseKey();
  // The release switches the state within the call, and the result waits for Qt events, so the
  // processing state can be checked here without a race.
  EXPECT_EQ(app.appState(), AppState::processing);
  EXPECT_EQ(panelState(), IndicatorState::processing());
  EXPECT_EQ(app.statusItem()->toolTip(), "Transcribing");

  ASSERT_TRUE(becomesIdle());
  EXPECT_EQ(pasted_, std::vector<QString>{"Hello world"});
  EXPECT_EQ(pastes_, 1);
  EXPECT_EQ(panelState(), IndicatorState::done("Hello world"));
  EXPECT_TRUE(panelVisible());
  EXPECT_TRUE(app.statusItem()->toolTip().startsWith("Parlavo"));
  ASSERT_EQ(engines_->transcribed.size(), 1u);
  EXPECT_EQ(engines_->transcribed[0].samples, std::vector<float>(8000, 0.2f));

  // The two steps bracket the 1.5 s delay: the panel is still there at 1.49 s and gone at 1.50 s.
  scheduler_->advance(1.49);
  EXPECT_TRUE(panelVisible());
  scheduler_->advance(0.01);
  EXPECT_FALSE(panelVisible());
  EXPECT_TRUE(output_.str().empty());
}

TEST_F(AppDelegateTest, RecordingsUnderHalfASecondNeverReachTheService) {
  auto& app = launchReady();
  dictate(7999);
  EXPECT_EQ(app.appState(), AppState::idle);
  EXPECT_FALSE(panelVisible());
  // The state is idle straight away, so this wait gives a wrongly started job time to show up in
  // the count.
  test::processEventsFor(20);
  EXPECT_EQ(engines_->transcriptionCount(), 0u);
  EXPECT_TRUE(pasted_.empty());
}

TEST_F(AppDelegateTest, EmptyTextAndFailuresDismissAtOnceAndFailuresPrintTheirLine) {
  auto& app = launchReady();
  const struct {
    FakeSpeechEngines::Script script;
    std::string line;
  } cases[] = {
      {{.texts = {"  "}}, ""},
      {{.texts = {"um"}}, ""},  // filler words only
      {{.transcribeFailure = "Decoding failed at window 0"}, "Transcription failed: Decoding failed at window 0\n"},
  };
  // One delegate serves all the cases, so a failed or empty dictation must also leave it able to
  // take the next one.
  for (const auto& c : cases) {
    output_.str("");
    engines_->setScript(c.script);
    dictate(16000);
    ASSERT_TRUE(becomesIdle());
    EXPECT_FALSE(panelVisible());
    // No dismissal is waiting, which shows that the panel was hidden directly and not by the done
    // delay.
    EXPECT_FALSE(app.hasPendingDismissal());
    EXPECT_EQ(output_.str(), c.line);
  }
  EXPECT_TRUE(pasted_.empty());
}

TEST_F(AppDelegateTest, AFailedModelLoadPrintsTheServiceErrorsLoggedForm) {
  // Set before the launch, because the launch itself starts the first model load.
  engines_->setScript({.downloadFailure = "no network"});
  auto& app = launch();
  ASSERT_TRUE(test::processEventsUntil(
      [&] { return app.transcriptionService().modelState() == ModelState::error("no network"); }));
  dictate(16000);
  scheduler_->advance(0);  // the retried load
  // The state may still be the error of the first load, so the download count of 2 is what shows
  // that the dictation made the service try again.
  ASSERT_TRUE(test::processEventsUntil(
      [&] { return engines_->downloadCount() == 2 && app.transcriptionService().modelState().kind == ModelState::Kind::error; }));
  scheduler_->advance(0.1);
  ASSERT_TRUE(becomesIdle());
  EXPECT_EQ(output_.str(), "Transcription failed: modelLoadFailed(\"no network\")\n");
  EXPECT_FALSE(panelVisible());
}

TEST_F(AppDelegateTest, RecorderStartFailurePrintsAndChangesNothing) {
  auto& app = launchReady();
  microphone_.startFails = true;
  holdKey();
  EXPECT_EQ(output_.str(), "Failed to start recording: Could not open the microphone: Device unavailable\n");
  EXPECT_EQ(app.appState(), AppState::idle);
  // A null panel shows that the indicator was not even created, let alone shown and hidden again.
  EXPECT_EQ(app.indicatorPanel(), nullptr);
}

TEST_F(AppDelegateTest, AStopWithoutARecordingDoesNothing) {
  auto& app = launchReady();
  app.stopRecordingAndTranscribe();
  EXPECT_EQ(app.appState(), AppState::idle);
  EXPECT_EQ(app.indicatorPanel(), nullptr);
}

// The monitor is re-installed when the key changes, onboarding closes or keyboard access returns; a
// hands-free dictation running then still ends at the next press, as one recording.
TEST_F(AppDelegateTest, AHandsFreeDictationEndsAtTheNextPressAfterTheMonitorIsReinstalled) {
  auto& app = launchReady();
  // The clock stands still between down and up, so each press is a tap and not a hold, and two in
  // a row start a hands-free recording.
  auto press = [&] {
    keyboard_.send(KEY_RIGHTCTRL, true);
    keyboard_.send(KEY_RIGHTCTRL, false);
  };
  press();
  press();
  ASSERT_EQ(app.appState(), AppState::recording);
  speak(8000);
  app.setupHotkey();
  speak(8000);
  press();
  EXPECT_EQ(app.appState(), AppState::processing);
  EXPECT_FALSE(app.audioRecorder().isRecording());
  ASSERT_TRUE(becomesIdle());
  ASSERT_EQ(engines_->transcribed.size(), 1u);
  // 8000 samples from before the re-installation and 8000 from after it arrive as one recording of
  // 16000.
  EXPECT_EQ(engines_->transcribed[0].samples.size(), 16000u);
  EXPECT_EQ(microphone_.sessionsOpened, 1);
}

TEST_F(AppDelegateTest, ANewRecordingWithinTheDoneDelayKeepsItsIndicator) {
  auto& app = launchReady();
  dictate(16000);
  ASSERT_TRUE(becomesIdle());
  // The done delay is 1.5 s. This step uses 1.0 s and the hold another 0.3 s, so recording starts
  // at 1.3 s. The advance after that reaches 2.3 s, past the point where the old dismissal would
  // have hidden the panel.
  scheduler_->advance(1.0);
  holdKey();
  EXPECT_FALSE(app.hasPendingDismissal());
  scheduler_->advance(1.0);
  EXPECT_TRUE(panelVisible());
  speak(1600, 1.0f);
  ASSERT_TRUE(test::processEventsUntil([&] { return panelState() == IndicatorState::recording(1.0f); }));
}

TEST_F(AppDelegateTest, AnEarlierTranscriptionEndingDuringANewRecordingTakesTheIndicatorUntilItsDismissal) {
  auto& app = launchReady();
  // The closed gate keeps the first job inside the engine, so that the second hold surely begins
  // before the first result is back.
  engines_->transcribeGate.close();
  dictate(16000);
  ASSERT_TRUE(test::processEventsUntil([&] { return engines_->transcriptionCount() == 1; }));
  holdKey();  // a second dictation while the first is processing
  EXPECT_EQ(app.appState(), AppState::recording);

  engines_->transcribeGate.open();
  ASSERT_TRUE(becomesIdle());  // idle although the new recording goes on
  EXPECT_TRUE(app.audioRecorder().isRecording());
  EXPECT_EQ(pasted_, std::vector<QString>{"Hello"});
  EXPECT_EQ(panelState(), IndicatorState::done("Hello"));

  speak(1600, 1.0f);  // level updates replace the done state
  ASSERT_TRUE(test::processEventsUntil([&] { return panelState() == IndicatorState::recording(1.0f); }));
  scheduler_->advance(1.5);  // the first dictation's dismissal hides the panel and ends the level updates
  EXPECT_FALSE(panelVisible());
  // A much quieter level than before: if level updates were still running, the state would move
  // away from recording(1.0) during the wait.
  speak(1600, 0.01f);
  test::processEventsFor(120);
  EXPECT_FALSE(panelVisible());
  EXPECT_EQ(panelState(), IndicatorState::recording(1.0f));

  // With the two earlier bursts this makes 1600 + 1600 + 8000 = 11200 samples, enough to be
  // transcribed.
  speak(8000);
  releaseKey();
  ASSERT_TRUE(becomesIdle());
  EXPECT_EQ(pasted_.size(), 2u);
}

TEST_F(AppDelegateTest, IndicatorSitsBottomCentreAndNeverTakesFocus) {
  auto& app = launchReady();
  holdKey();
  IndicatorPanel* panel = app.indicatorPanel();
  ASSERT_NE(panel, nullptr);
  QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  QRect frame = panel->geometry();
  // One pixel of tolerance, because integer centres round differently for odd and even widths.
  EXPECT_NEAR(frame.center().x(), available.center().x(), 1);
  // QRect::bottom() is the last row inside, one less than the edge, hence the + 1 on both sides.
  // With an available area of 768 rows from 0, the edge is 768, the panel ends at 728 and
  // frame.bottom() is 727.
  EXPECT_EQ(frame.bottom() + 1, available.bottom() + 1 - 40);
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));

  // A longer text widens the panel, which stays centred; updates never show a hidden panel.
  app.updateIndicator(IndicatorState::done("A rather longer sentence than the first"));
  EXPECT_NEAR(panel->geometry().center().x(), available.center().x(), 1);
  EXPECT_GT(panel->geometry().width(), frame.width());
  app.dismissIndicator();
  app.updateIndicator(IndicatorState::processing());
  EXPECT_FALSE(panel->isVisible());
  app.showIndicator(IndicatorState::processing());
  EXPECT_EQ(app.indicatorPanel(), panel) << "the panel is created once";
  EXPECT_TRUE(panel->isVisible());
}

TEST_F(AppDelegateTest, LaunchShowsOnboardingOnlyOnFirstRunAndAlwaysLoadsTheModel) {
  QSettings("Parlavo", "Parlavo").remove("hasCompletedOnboarding");
  auto& app = launch();
  ASSERT_NE(app.onboardingWindow(), nullptr);
  EXPECT_EQ(app.onboardingWindow()->windowTitle(), "Welcome to Parlavo");
  EXPECT_EQ(app.onboardingWindow()->size(), QSize(480, 420));
  ASSERT_TRUE(test::processEventsUntil([&] { return engines_->downloadCount() == 1; }));

  app.closeOnboarding();
  EXPECT_EQ(app.onboardingWindow(), nullptr);
  EXPECT_TRUE(QSettings("Parlavo", "Parlavo").value("hasCompletedOnboarding").toBool());
  // Has to go before the second launch, which replaces the permission manager this delegate still
  // points to.
  delegate_.reset();

  launch();
  EXPECT_EQ(delegate_->onboardingWindow(), nullptr);
  // The fake engines belong to the fixture and outlive the first delegate, so the count goes on
  // from 1 to 2.
  EXPECT_TRUE(test::processEventsUntil([&] { return engines_->downloadCount() == 2; }));
}

TEST_F(AppDelegateTest, SettingsWindowIsCreatedOnceAndReused) {
  auto& app = launchReady();
  app.showSettings();
  QWidget* window = app.settingsWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Settings");
  EXPECT_EQ(window->size(), QSize(400, 560));
  // Closing must hide the window and not delete it, otherwise the pointer compared below would
  // dangle.
  window->close();
  app.showSettings();
  EXPECT_EQ(app.settingsWindow(), window);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(AppDelegateTest, TrayMenuSettingsItemOpensTheSettingsWhereANewKeyIsInstalledAtOnce) {
  auto& app = launchReady();
  app.rebuildMenu();
  QList<QAction*> actions = app.statusMenu()->actions();
  // The separator counts as an action and sits at index 1, so the quit item is at index 2.
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->shortcut(), QKeySequence("Ctrl+,"));
  EXPECT_EQ(actions[2]->shortcut(), QKeySequence("Ctrl+Q"));
  actions[0]->trigger();
  ASSERT_NE(app.settingsWindow(), nullptr);
  EXPECT_TRUE(app.settingsWindow()->isVisible());
  ASSERT_NE(app.settingsWindow()->findChild<SettingsView*>(), nullptr);

  auto* cap = app.settingsWindow()->findChild<TriggerKeyPicker*>();
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->text(), "Right Ctrl");
  cap->click();
  // The choice listens to its own fake keyboard, while dictation listens to keyboard_. The new key
  // is therefore sent here to be chosen and on the other one to be used.
  captureKeyboard_.send(KEY_F13, true);
  test::processEventsFor(10);
  EXPECT_EQ(app.hotkeyManager().activeTriggerKey(), KEY_F13);
  EXPECT_EQ(cap->text(), "F13");
  EXPECT_EQ(app.statusItem()->toolTip(), "Parlavo\nHold F13 to dictate, or press it twice for hands-free");
  keyboard_.send(KEY_F13, true);
  scheduler_->advance(0.3);
  EXPECT_EQ(app.appState(), AppState::recording) << "the new key dictates";
}

TEST_F(AppDelegateTest, TrayMenuIsRebuiltWithItsTwoItemsAndIconsFollowTheState) {
  auto& app = launchReady();
  app.rebuildMenu();
  // A second rebuild shows that the items are replaced and do not pile up.
  app.rebuildMenu();
  QStringList items;
  for (QAction* action : app.statusMenu()->actions()) items << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(items, (QStringList{"Settings...", "-", "Quit Parlavo"}));
  EXPECT_EQ(app.statusItem()->toolTip(), "Parlavo\nHold Right Ctrl to dictate, or press it twice for hands-free");
  // Icons have no equality operator, so they are drawn at 18 pixels and compared as images.
  auto idle = AppDelegate::menuBarImage(AppState::idle).pixmap(18).toImage();
  auto recording = AppDelegate::menuBarImage(AppState::recording).pixmap(18).toImage();
  auto processing = AppDelegate::menuBarImage(AppState::processing).pixmap(18).toImage();
  EXPECT_NE(idle, recording);
  EXPECT_NE(idle, processing);
}

// The tooltip and the permission manager (and so the settings) say how the session serves dictation.
TEST_F(AppDelegateTest, TooltipNamesTheDictationKeyAndHowTextIsInserted) {
  // Set before the launch, which hands it to the delegate; the two extra tooltip lines appear
  // because it has a value.
  mechanisms_ = SessionMechanisms{KeyMechanism::evdev, InsertionMechanism::uinputTyping, IndicatorMechanism::hidden};
  auto& app = launchReady();
  EXPECT_EQ(app.statusItem()->toolTip(), "Parlavo\nHold Right Ctrl to dictate, or press it twice for hands-free\n"
                                         "Dictation key: Right Ctrl\nTyping: uinput (US-ASCII only)");
  EXPECT_EQ(permissions_->keyLabel(), "Right Ctrl");
  EXPECT_EQ(permissions_->mechanisms(), *mechanisms_);
}

TEST_F(AppDelegateTest, KeyboardAccessIsWatchedWhileMissingAndInstallsTheHotkeyOnceGranted) {
  keyboardAccess_ = false;
  auto& app = launchReady();
  EXPECT_FALSE(app.hotkeyManager().isInstalled());
  EXPECT_TRUE(app.isWatchingPermissions());
  EXPECT_EQ(app.statusItem()->toolTip(), "Parlavo\nKeyboard access is missing: see Settings");

  keyboardAccess_ = true;
  scheduler_->advance(AppDelegate::kPermissionRefreshSeconds);
  EXPECT_TRUE(app.hotkeyManager().isInstalled());
  // The hotkey is installed within the advance, but the microphone's answer comes through the
  // event loop, and watching ends once nothing is missing.
  test::processEventsFor(20);
  EXPECT_FALSE(app.isWatchingPermissions()) << "nothing is missing any more";

  // Further refreshes leave a hands-free recording alone: the gesture is not reset.
  keyboard_.send(KEY_RIGHTCTRL, true);
  keyboard_.send(KEY_RIGHTCTRL, false);
  keyboard_.send(KEY_RIGHTCTRL, true);
  keyboard_.send(KEY_RIGHTCTRL, false);
  EXPECT_EQ(app.appState(), AppState::recording);
  permissions_->refresh();
  keyboard_.send(KEY_RIGHTCTRL, true);  // the next press stops it
  EXPECT_EQ(app.appState(), AppState::idle) << "a stop of a recording under 8000 samples";
}

TEST_F(AppDelegateTest, MissingMicrophoneIsWatchedOffTheMainThread) {
  microphoneAccess_ = false;
  auto& app = launchReady();
  EXPECT_TRUE(app.isWatchingPermissions());
  microphoneAccess_ = true;
  scheduler_->advance(AppDelegate::kPermissionRefreshSeconds);
  // The check answers from another thread, so the granted access is not visible right after the
  // advance.
  ASSERT_TRUE(test::processEventsUntil([&] { return permissions_->hasMicrophone(); }));
  EXPECT_FALSE(app.isWatchingPermissions());
}

TEST_F(AppDelegateTest, ShutdownDiscardsARunningRecordingAndHidesTheIndicator) {
  auto& app = launchReady();
  holdKey();
  // Long enough to be transcribed, so the count of 0 below shows that the recording was discarded
  // and not merely too short.
  speak(16000);
  app.applicationWillTerminate();
  EXPECT_FALSE(app.audioRecorder().isRecording());
  EXPECT_FALSE(app.hotkeyManager().isInstalled());
  EXPECT_FALSE(panelVisible());
  test::processEventsFor(20);
  EXPECT_EQ(engines_->transcriptionCount(), 0u);
}

TEST_F(AppDelegateTest, DebugSettingWritesEachStoppedRecording) {
  recordingsFolder_ = folder_.path().toStdString() + "/recordings";
  launchReady();
  // Three samples are far below the 8000 needed for a transcription, yet the file is written:
  // keeping a recording does not depend on its length.
  std::vector<float> samples{0.5f, -0.5f, 0.25f};
  holdKey();
  microphone_.push(samples);
  releaseKey();
  std::ifstream file(*recordingsFolder_ / "recording-1.f32", std::ios::binary);
  std::vector<float> written(3);
  // The file is bare floats without a header, here 3 × 4 = 12 bytes. If it is missing, the read
  // leaves zeros and the comparison fails.
  file.read(reinterpret_cast<char*>(written.data()), 3 * sizeof(float));
  EXPECT_EQ(written, samples);
  // Nothing may follow the 12 bytes.
  EXPECT_EQ(file.peek(), EOF);
}

}  // namespace
}  // namespace parlavo
