/*
 * Walks the onboarding window through its four steps the way a user does, by clicking visible
 * buttons and then reading back the texts, symbols and progress bar on show. The first fixture
 * builds its views over scripted engines, so a test decides when a download stalls, fails or
 * succeeds; the second replaces the service with one that has real engines and fetches a generated
 * model from a local server. A click may queue jobs, so tests process events before they look at
 * the view again. What a step should show from its first moment is set up before the step is
 * opened.
 */
#include "app/OnboardingView.h"

#include "app/InterfaceFixture.h"
#include "app/Screenshots.h"
#include "app/SpeechEngine.h"
#include "support/HubServer.h"
#include "support/TestProcess.h"
#include "support/TokenizerTestData.h"
#include "tools/TestModelGenerator.h"

#include <QGraphicsOpacityEffect>
#include <QProgressBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace parlavo {
namespace {

using test::showsSymbol;
using test::visibleButton;
using test::visibleTexts;

// Spinners held half a turn in, so every picture of a state is the same.
constexpr int kFixedMs = 500;

class OnboardingViewTest : public test::InterfaceFixture {
 protected:
  // The completion callback captures the fixture and only counts, so the view must not outlive the
  // fixture. Tests keep the view in a local variable, which is gone before TearDown runs.
  std::unique_ptr<OnboardingView> makeView() {
    auto view = std::make_unique<OnboardingView>(*service_, *permissions_, keys(), [this] { ++completions_; },
                                                 AnimationClock::fixedAt(kFixedMs));
    view->show();
    return view;
  }

  // Clicks the visible button reading `text` and lets the view settle; with `runJobs` false, the jobs
  // the click queued have not run yet.
  void click(OnboardingView& view, const QString& text, bool runJobs = true) {
    // The lookup goes by the text on show, so a button whose label has changed must be asked for
    // by its new label. ASSERT_NE returns from click() alone: the calling test carries on after a
    // missing button and its later checks report too.
    QAbstractButton* button = visibleButton(view, text);
    ASSERT_NE(button, nullptr) << "no button " << text.toStdString() << " among "
                               << visibleTexts(view).join(" | ").toStdString();
    button->click();
    // Without the jobs, only pending layout requests are delivered. The widgets of the new step
    // get their geometry, while work the click queued stays in the queue and cannot change the
    // state yet.
    if (runJobs)
      test::processEventsFor(5);
    else
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }

  // The name becomes the file name, so it has to differ for each state; two shots under one name
  // would write the same file.
  void shoot(OnboardingView& view, const QString& name) {
    test::saveScreenshot(view.grab(), "onboarding-" + name);
  }

  // How often the view has reported that onboarding is finished.
  int completions_ = 0;
};

// Takes the path up to the model step twice, once with both permissions missing and once with both
// granted. A fresh view in each pass starts again at step 0.
TEST_F(OnboardingViewTest, StepsMoveForwardOnlyThroughTheirButtonsInBothPermissionStates) {
  for (bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "granted" : "missing");
    setPermissions(granted);
    auto view = makeView();
    EXPECT_EQ(view->size(), QSize(480, 420));
    QString state = granted ? "granted" : "missing";

    EXPECT_EQ(view->step(), 0);
    EXPECT_TRUE(showsSymbol(*view, "mic.circle.fill"));
    EXPECT_EQ(visibleTexts(*view),
              (QStringList{"Welcome to Parlavo",
                           "Free, local voice-to-text.\nDouble-press Right Ctrl to dictate hands-free, or hold Right "
                           "Ctrl for push-to-talk.",
                           "Get Started"}));
    // The welcome step is expected to look the same in both passes, so one picture is enough.
    if (!granted) shoot(*view, "0-welcome");
    click(*view, "Get Started");

    EXPECT_EQ(view->step(), 1);
    EXPECT_TRUE(showsSymbol(*view, granted ? "mic.fill" : "mic.slash"));
    QStringList microphone{"Microphone Access",
                           "Parlavo needs your microphone to record your voice for transcription."};
    microphone << (granted ? QStringList{"Granted", "Continue"} : QStringList{"Grant Permission", "Skip for now"});
    // Comparing the whole list, not single entries, also proves that no text or button of the
    // other permission state is still visible.
    EXPECT_EQ(visibleTexts(*view), microphone);
    shoot(*view, "1-microphone-" + state);
    click(*view, granted ? "Continue" : "Skip for now");

    EXPECT_EQ(view->step(), 2);
    EXPECT_TRUE(showsSymbol(*view, granted ? "hand.raised.fill" : "hand.raised.slash"));
    QStringList texts = visibleTexts(*view);
    EXPECT_TRUE(texts.contains("Accessibility Access"));
    EXPECT_TRUE(texts.contains("Required for the global keyboard shortcut and pasting text into other apps."));
    // Comparing with the flag covers both directions: the text must be there in one pass and must
    // be absent in the other.
    EXPECT_EQ(texts.contains("Granted"), granted);
    EXPECT_EQ(texts.contains("Show Instructions"), !granted);
    EXPECT_EQ(texts.contains("After granting, click Continue."), !granted);
    EXPECT_EQ(texts.contains("Join the input group (sudo usermod -aG input $USER) or install Parlavo's udev rule "
                             "(70-parlavo-uinput.rules), then log out and back in."),
              !granted);
    EXPECT_TRUE(texts.contains("Dictation key:"));
    EXPECT_TRUE(texts.contains("Right Ctrl")) << "the key cap";
    // The button that leads on is expected as the last visible text. Its label is the only
    // difference between going on with access and going on without it.
    EXPECT_EQ(texts.last(), granted ? "Continue" : "Skip for now");
    shoot(*view, "2-accessibility-" + state);
    click(*view, granted ? "Continue" : "Skip for now");

    EXPECT_EQ(view->step(), 3);
    EXPECT_TRUE(visibleTexts(*view).contains("Speech Model"));
  }
}

// Where the desktop's portals serve dictation, the keyboard step names them and follows them.
TEST_F(OnboardingViewTest, KeyboardStepNamesHowTheSessionServesDictation) {
  setPermissions(true);
  auto view = makeView();
  click(*view, "Get Started");
  click(*view, "Continue");
  // Later checks make sense only on the keyboard step, hence an assertion that ends the test here.
  ASSERT_EQ(view->step(), 2);
  EXPECT_FALSE(visibleTexts(*view).contains("Pasting: clipboard"));
  // The step is already on screen when the mechanisms change, so its label has to follow the
  // change without the step being opened again.
  permissions_->setMechanisms({KeyMechanism::desktopShortcut, InsertionMechanism::dataControlPaste,
                               IndicatorMechanism::layerShell},
                              "desktop shortcut (Ctrl+Alt+D)");
  test::processEventsFor(5);
  EXPECT_TRUE(visibleTexts(*view).contains("Pasting: clipboard"));
  // The key and its description stay as they were and only insertion and indicator change, so a
  // view that compared the key alone would miss this update.
  permissions_->setMechanisms({KeyMechanism::desktopShortcut, InsertionMechanism::remoteDesktopTyping,
                               IndicatorMechanism::x11Window},
                              "desktop shortcut (Ctrl+Alt+D)");
  test::processEventsFor(5);
  EXPECT_TRUE(visibleTexts(*view).contains("Typing: desktop portal"));
}

TEST_F(OnboardingViewTest, AStepReachedByAButtonFadesInAndDropsItsEffectOnceShown) {
  setPermissions(true);
  // Built without makeView, whose clock is fixed at kFixedMs: here time has to pass for the fade
  // to come to its end.
  OnboardingView view(*service_, *permissions_, keys(), [] {});  // the live clock
  view.show();
  // Clicked directly because click() would process events first and let the fade advance before
  // the opacity is read.
  visibleButton(view, "Get Started")->click();
  auto* effect = view.findChild<QGraphicsOpacityEffect*>();
  ASSERT_NE(effect, nullptr);
  // An upper bound rather than an exact zero, since the live clock may already have moved on a
  // little.
  EXPECT_LT(effect->opacity(), 0.5);
  // The effect is a child object of the view, so the search returning null means it was removed
  // and not merely set to full opacity.
  ASSERT_TRUE(test::processEventsUntil([&] { return view.findChild<QGraphicsOpacityEffect*>() == nullptr; }, 2000));
  EXPECT_EQ(view.step(), 1);
}

// Opens the model step once for each model state and compares everything it shows. The finish
// button appears in the expected texts of the ready state alone.
TEST_F(OnboardingViewTest, ModelStepShowsEachModelStateAndFinishesOnlyWhenReady) {
  setPermissions(true);
  const struct {
    test::NamedModelState model;
    QStringList texts;
    const char* symbol;  // null: the spinner
  } cases[] = {
      {test::kModelStates[0], {"Speech Model", "Preparing model..."}, nullptr},
      {test::kModelStates[1], {"Speech Model", "Downloading model \"base\"..."}, nullptr},
      {test::kModelStates[2], {"Speech Model", "Loading model \"base\"..."}, nullptr},
      {test::kModelStates[3], {"Speech Model", "Model \"base\" is ready.", "Start Using Parlavo"}, "checkmark.circle.fill"},
      {test::kModelStates[4],
       {test::kModelStates[4].state.message, "Speech Model", "Retry"},
       "exclamationmark.triangle.fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.name);
    // The state is set before the view exists, so the view must draw it from what the service
    // reports and not from a change it happened to see.
    startOver(c.model.state);
    auto view = makeView();
    click(*view, "Get Started");
    click(*view, "Continue");
    click(*view, "Continue", false);  // as the step first shows, before a load it starts
    ASSERT_EQ(view->step(), 3);
    EXPECT_EQ(visibleTexts(*view), c.texts);
    if (c.symbol) {
      EXPECT_TRUE(showsSymbol(*view, c.symbol));
    }
    auto* bar = view->findChild<QProgressBar*>();
    // The bar may be missing or merely hidden outside a download; both count as not shown. The
    // equality also demands that it is visible while downloading.
    EXPECT_EQ(bar != nullptr && bar->isVisibleTo(view.get()), c.model.state.kind == ModelState::Kind::downloading);
    if (bar && bar->isVisibleTo(view.get())) {
      EXPECT_EQ(bar->width(), 200);
      // Dividing by the maximum keeps the check independent of the bar's scale. On a scale of
      // 1000, for example, a value of 425 gives 0.425.
      EXPECT_DOUBLE_EQ(bar->value() / double(bar->maximum()), 0.425);
    }
    shoot(*view, QString("3-model-") + c.model.name);
  }
}

// Covers the whole life of a load that fails first: opening the step starts it, Retry repeats it,
// and only the last button reports completion.
TEST_F(OnboardingViewTest, ModelStepStartsAnUnstartedLoadOnceRetriesAFailureAndFinishes) {
  setPermissions(false);
  // The scripted text comes back unchanged as the message of the error state awaited below.
  engines_->setScript({.downloadFailure = "no network"});
  auto view = makeView();
  // With both permissions missing the way forward is by skipping, which shows that the model loads
  // without either of them.
  for (const char* button : {"Get Started", "Skip for now", "Skip for now"}) click(*view, button);
  ASSERT_TRUE(test::processEventsUntil([&] { return service_->modelState() == ModelState::error("no network"); }));
  EXPECT_EQ(engines_->downloadCount(), 1u) << "showing \"Preparing model...\" started one load";
  EXPECT_EQ(visibleButton(*view, "Start Using Parlavo"), nullptr);

  // The script must be cleared before Retry is clicked, or the second download would fail in the
  // same way as the first.
  engines_->setScript({});
  click(*view, "Retry");
  ASSERT_TRUE(test::processEventsUntil([&] { return service_->modelState() == ModelState::ready(); }));
  EXPECT_EQ(engines_->downloadCount(), 2u);
  // A ready model does not finish onboarding by itself; the count stays 0 until the user clicks.
  EXPECT_EQ(completions_, 0);
  click(*view, "Start Using Parlavo");
  EXPECT_EQ(completions_, 1);
}

TEST_F(OnboardingViewTest, DownloadProgressMovesTheBarWithoutDisturbingAKeyBeingChosen) {
  setPermissions(true);
  engines_->setScript({.progress = {0.1, 0.2}});
  // The closed gate keeps the download from completing, so the state rests at the last scripted
  // progress, 0.2, while the key is captured and the bar is read.
  engines_->downloadGate.close();
  auto view = makeView();
  // The view only announces the chosen key. The test stores it, taking the part of the
  // application, and the cap is then expected to show it.
  QObject::connect(view.get(), &OnboardingView::triggerKeyChosen, [&](int key) { triggerKey_ = key; });
  click(*view, "Get Started");
  click(*view, "Continue");
  click(*view, "Right Ctrl");  // listening for the new key
  // Started by hand, because the view is still on the keyboard step and the model step that would
  // start the load has not been reached.
  service_->loadModel();
  ASSERT_TRUE(test::processEventsUntil([&] { return service_->modelState() == ModelState::downloading(0.2); }));
  // Two progress changes have arrived by now, and the capture must still be waiting for its key.
  EXPECT_TRUE(visibleTexts(*view).contains("Press a key..."));
  press(KEY_F13);
  EXPECT_TRUE(visibleTexts(*view).contains("F13"));

  click(*view, "Continue");
  auto* bar = view->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  // A progress of 0.2 reads as 200, so the bar counts in thousandths.
  EXPECT_EQ(bar->value(), 200);
  // This gate has to close before the other one opens. Otherwise the engine could be created at
  // once and the state could pass from loading to ready before the wait below sees it.
  engines_->createGate.close();
  engines_->downloadGate.open();
  ASSERT_TRUE(test::processEventsUntil([&] { return service_->modelState() == ModelState::loading(); }));
  EXPECT_TRUE(visibleTexts(*view).contains("Loading model \"base\"..."));
}

TEST_F(OnboardingViewTest, MicrophoneGrantAsksAndTheStepTurnsGranted) {
  setPermissions(false);
  auto view = makeView();
  click(*view, "Get Started");
  // Changed only after the step has been drawn as missing, so the step can turn to granted only
  // through the request made by the click.
  access_ = true;  // the user allows it when asked
  click(*view, "Grant Permission");
  ASSERT_TRUE(test::processEventsUntil([&] { return visibleTexts(*view).contains("Granted"); }));
  EXPECT_TRUE(showsSymbol(*view, "mic.fill"));
  // The grant changes the step in place. Moving on still takes a click on Continue.
  EXPECT_EQ(view->step(), 1);
  EXPECT_NE(visibleButton(*view, "Continue"), nullptr);
}

// Goes through four uses of the key cap in one view: a cancelled capture, a key that needs a
// warning, a plain key, and a keyboard that cannot be read.
TEST_F(OnboardingViewTest, TheDictationKeyIsChosenByPressingItAndSuperIsWarnedAbout) {
  setPermissions(true);
  auto view = makeView();
  // Stays 0 as long as no key is announced, which is how the cancelled capture is recognised.
  int announced = 0;
  QObject::connect(view.get(), &OnboardingView::triggerKeyChosen, [&](int key) {
    announced = key;
    triggerKey_ = key;  // the controller applies it
  });
  click(*view, "Get Started");
  click(*view, "Continue");
  // Looks the label up afresh at each call and returns an empty string whether it is missing or
  // hidden, so "no note" can be compared in one way.
  auto note = [&] {
    auto* label = view->findChild<QLabel*>("parlavoTriggerKeyNote");
    return label && label->isVisibleTo(view.get()) ? label->text() : QString();
  };

  click(*view, "Right Ctrl");
  EXPECT_TRUE(visibleTexts(*view).contains("Press a key..."));
  EXPECT_EQ(note(), "Press the key to dictate with, or Esc to keep the current one.");
  press(KEY_ESC);
  EXPECT_TRUE(visibleTexts(*view).contains("Right Ctrl")) << "Esc keeps the key";
  EXPECT_EQ(announced, 0);
  // Cancelling must not write the current key as though it had been chosen.
  EXPECT_FALSE(QSettings("Parlavo", "Parlavo").contains("triggerKey"));

  click(*view, "Right Ctrl");
  press(KEY_LEFTMETA);
  EXPECT_EQ(announced, KEY_LEFTMETA);
  // The signal carries the numeric key code, whereas the setting stores the key's name as text.
  EXPECT_EQ(QSettings("Parlavo", "Parlavo").value("triggerKey").toString(), "KEY_LEFTMETA");
  EXPECT_TRUE(visibleTexts(*view).contains("Left Super"));
  EXPECT_TRUE(note().contains("opens the launcher")) << note().toStdString();
  EXPECT_EQ(keyboard_.sink, nullptr) << "the capture stopped listening";
  shoot(*view, "2-accessibility-super-warning");

  // The cap now bears the new key's name, so that is the text to click.
  click(*view, "Left Super");
  press(KEY_RIGHTALT);
  EXPECT_TRUE(visibleTexts(*view).contains("Right Alt"));
  // The warning belongs to the key and not to the step: choosing another key takes it away.
  EXPECT_EQ(note(), "");

  // With the keyboard unreadable, a click on the cap must explain the reason and leave the key's
  // name in place instead of waiting for a press that cannot arrive.
  keyboardReadable_ = false;
  click(*view, "Right Alt");
  EXPECT_EQ(note(), "Parlavo cannot read the keyboard yet: grant keyboard access first.");
  EXPECT_TRUE(visibleTexts(*view).contains("Right Alt"));
}

// Onboarding with the real engine, fetching the model from a local repository server: a micro English
// variant published as "openai_whisper-base", the folder the default model name finds.
class OnboardingDownloadTest : public OnboardingViewTest {
 protected:
  void SetUp() override {
    OnboardingViewTest::SetUp();
    // A skip raised in the base SetUp returns only from that method, so it has to be checked here
    // before building on a fixture that may be half prepared.
    if (IsSkipped()) return;
    veltran::tools::TestModelOptions model;
    model.englishOnly = true;
    model.tokenizerJson = tokenizer_test_data::whisperTokenizerJson(true);
    // The path is the repository name handed to the service below, followed by the variant's
    // folder. The two names must stay equal or the download finds nothing.
    veltran::tools::generateTestModel(hubRoot_.path() / "quorvaneinc/veltran-coreml/openai_whisper-base", model);
    hub_ = std::make_unique<testsupport::HubServer>(hubRoot_.path());
    hub_->start();
    ::setenv("VELTRAN_RETRY_DELAY", "0.01", 1);  // a retry waits 10 ms, not a second
    // Takes the place of the fixture's scripted service. It is made after the server has started
    // and receives its endpoint, so no request can go out before there is something to answer it.
    service_ = std::make_unique<TranscriptionService>(TranscriptionService::Platform{
        std::make_shared<VeltranSpeechEngines>(), scheduler_,
        (folder_.path() + "/home/.local/share/parlavo/models").toStdString(),
        {"quorvaneinc/veltran-coreml", hub_->endpoint()}});
  }
  void TearDown() override {
    // The service goes first because it may still be talking to the server; the base fixture is
    // taken down last.
    service_.reset();
    hub_.reset();
    OnboardingViewTest::TearDown();
  }

  // Declared before the server, so the folder is destroyed after the server that reads from it.
  testsupport::TemporaryFolder hubRoot_{"parlavo-onboarding-hub"};
  std::unique_ptr<testsupport::HubServer> hub_;
};

TEST_F(OnboardingDownloadTest, TheModelDownloadSurvivesADroppedTransferWithoutShowingAnError) {
  testsupport::HubServer::Switches drop;
  drop.dropAfterBytes = 100;  // the first file's transfer closes after 100 bytes
  hub_->setSwitches(drop);
  setPermissions(true);
  // Records each state on the way: an error soon replaced by a retry would leave no trace in the
  // final state.
  std::vector<ModelState> states;
  QObject::connect(service_.get(), &TranscriptionService::modelStateChanged,
                   [&](const ModelState& state) { states.push_back(state); });
  auto view = makeView();
  for (const char* button : {"Get Started", "Continue", "Continue"}) click(*view, button);
  // The long limit allows for a real download and a real model load.
  ASSERT_TRUE(test::processEventsUntil([&] { return service_->modelState() == ModelState::ready(); }, 60000))
      << service_->modelState().message.toStdString();
  for (const auto& state : states) EXPECT_NE(state.kind, ModelState::Kind::error) << state.message.toStdString();
  EXPECT_TRUE(visibleTexts(*view).contains("Model \"base\" is ready.")) << visibleTexts(*view).join(" | ").toStdString();
  auto requests = hub_->requests();
  // The first 100 bytes, 0 to 99, were kept, so the continued request begins at offset 100. A
  // restart from the beginning would not carry this range.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.range == "bytes=100-"; }))
      << "the dropped transfer was resumed";
}

}  // namespace
}  // namespace parlavo
