/*
 * Checks that text reaches the focused field by a clipboard paste, and by simulated typing when
 * there is no usable clipboard. The fixture tests send real key events to a QLineEdit on an X
 * display; the TextInserterKeysTest cases replace the injector and clipboard with recorders or
 * compare keystroke lists directly. A paste saves the clipboard, puts the text there, sends Ctrl+V
 * and later restores what was saved. That restoration waits on a ManualScheduler, so it happens
 * only when a test advances the time.
 */
#include "app/TextInserter.h"

#include "app/AppTestEnvironment.h"
#include "app/ManualScheduler.h"
#include "support/TestProcess.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>

#include <gtest/gtest.h>

namespace parlavo {
namespace {

using test::ManualScheduler;

ClipboardContents currentClipboard() { return SystemClipboard().save(); }

// Records what would have been typed.
class RecordingInjector final : public KeyInjector {
 public:
  // The inserter owns the injector, so the events go into a vector the test owns and can still
  // read. That vector must outlive the inserter.
  explicit RecordingInjector(std::vector<KeyEvent>& sent) : sent_(sent) {}
  void sendKeys(const std::vector<KeyEvent>& events) override { sent_.insert(sent_.end(), events.begin(), events.end()); }

 private:
  std::vector<KeyEvent>& sent_;
};

// A session that keeps the clipboard from background applications.
class RefusingClipboard final : public Clipboard {
 public:
  // There is something to save, but putText refuses, so the user's contents were never replaced. A
  // call to restore therefore fails the test.
  ClipboardContents save() const override { return {{"text/plain", "kept"}}; }
  bool putText(const QString&) override { return false; }
  void restore(const ClipboardContents&) override { ADD_FAILURE() << "nothing was taken, nothing to restore"; }
};

// A focused text field in a window of this process, on the test's X display.
class TextInserterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLAVO_REQUIRE_DISPLAY();
    field_ = std::make_unique<QLineEdit>();
    field_->resize(300, 40);
    field_->show();
    field_->activateWindow();
    field_->setFocus();
    // The window system grants focus asynchronously, and injected keys go to whichever window has
    // it. Without this wait the first keystrokes could miss the field.
    ASSERT_TRUE(test::processEventsUntil([&] { return field_->isActiveWindow() && field_->hasFocus(); }))
        << "the text field never got keyboard focus";
  }

  TextInserter makeInserter(std::unique_ptr<Clipboard> clipboard = std::make_unique<SystemClipboard>()) {
    // The inserter shares the fixture's scheduler, so a test can advance the restoration delay by
    // hand while real X events are still being processed.
    return TextInserter(std::move(clipboard), XTestKeyInjector::open(), scheduler_);
  }

  bool fieldShows(const QString& text) {
    return test::processEventsUntil([&] { return field_->text() == text; });
  }

  std::unique_ptr<QLineEdit> field_;
  std::shared_ptr<ManualScheduler> scheduler_ = std::make_shared<ManualScheduler>();
};

TEST_F(TextInserterTest, PastesTextAndRestoresEveryFormatAfterDelay) {
  // The clipboard takes ownership of the QMimeData, so it is not deleted here.
  auto* previous = new QMimeData;
  previous->setData("text/html", "<b>earlier</b>");
  // The length is given because the data starts with a zero byte; read as a C string it would be
  // empty.
  previous->setData("application/x-parlavo-test", QByteArray("\x00\x01\x02", 3));
  QGuiApplication::clipboard()->setMimeData(previous);
  ClipboardContents saved = currentClipboard();
  ASSERT_EQ(saved.size(), 2u);

  TextInserter inserter = makeInserter();
  inserter.insertText("Hello from Parlavo");
  EXPECT_TRUE(fieldShows("Hello from Parlavo"));

  // The two steps bracket the delay: at 0.149 s the dictated text must still be there for a slow
  // reader, and at 0.150 s both earlier formats must be back.
  scheduler_->advance(0.149);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Hello from Parlavo");
  scheduler_->advance(0.001);
  EXPECT_EQ(currentClipboard(), saved);
}

TEST_F(TextInserterTest, EmptyClipboardStaysEmpty) {
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(currentClipboard().empty());

  TextInserter inserter = makeInserter();
  inserter.insertText("dictated");
  EXPECT_TRUE(fieldShows("dictated"));
  scheduler_->advance(TextInserter::kRestoreDelay);
  EXPECT_TRUE(currentClipboard().empty());
}

TEST_F(TextInserterTest, TypesTheTextWhenSessionRefusesTheClipboard) {
  TextInserter inserter = makeInserter(std::make_unique<RefusingClipboard>());
  inserter.insertText("Hi there, World! (x_y) ~ok?");
  EXPECT_TRUE(fieldShows("Hi there, World! (x_y) ~ok?"));
  // The text never went onto the clipboard, so no restoration may be scheduled.
  EXPECT_EQ(scheduler_->pendingJobs(), 0u);
}

// The paste goes by the v keysym on the session's layout, and Shift still held does not turn it into
// another shortcut (Ctrl+Shift+V is not paste in most programs). Both are checked by what reaches the field.
TEST_F(TextInserterTest, PastesOnLayoutsThatMoveVAndWithAModifierStillHeld) {
  const char* display = std::getenv("DISPLAY");
  if (!testsupport::hasProgram("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
  // The injector is opened before the layout changes, so the paste also has to work for one opened
  // under the earlier layout.
  TextInserter inserter = makeInserter();

  // The layout belongs to the whole display, not to this process. The destructor puts it back even
  // when an ASSERT leaves the test early, so later tests type on the US layout again.
  struct UsLayoutAtEnd {
    const char* display;
    ~UsLayoutAtEnd() { testsupport::runProgram({"setxkbmap", "-display", display, "-layout", "us"}); }
  } restoreLayout{display};
  ASSERT_EQ(testsupport::runProgram({"setxkbmap", "-display", display, "-layout", "us", "-variant", "dvorak"}), 0);
  // On Dvorak the V position types k, and Ctrl+K would clear the field instead of pasting.
  EXPECT_EQ(XTestKeyInjector::open()->keyForKeysym(kKeysymV, KEY_V), KEY_DOT);
  inserter.insertText("dvorak");
  EXPECT_TRUE(fieldShows("dvorak"));
  scheduler_->advance(TextInserter::kRestoreDelay);
  ASSERT_EQ(testsupport::runProgram({"setxkbmap", "-display", display, "-layout", "us"}), 0);

  field_->clear();
  auto keyboard = XTestKeyInjector::open();
  // Shift is pressed and deliberately not released here. The paste has to release it, which the
  // later check for no held modifiers confirms.
  keyboard->sendKeys({{KEY_LEFTSHIFT, true}});
  EXPECT_EQ(keyboard->heldModifiers(), std::vector<int>{KEY_LEFTSHIFT});
  inserter.insertText("shifted");
  EXPECT_TRUE(fieldShows("shifted"));
  EXPECT_TRUE(keyboard->heldModifiers().empty());
  scheduler_->advance(TextInserter::kRestoreDelay);
}

TEST(TextInserterKeysTest, PasteReleasesHeldModifiersBeforeCtrlV) {
  // The held keys are released first, in the order given; otherwise the program would see
  // Ctrl+Shift+Alt+V. They are not pressed again afterwards.
  std::vector<KeyEvent> expected = {{KEY_RIGHTSHIFT, false}, {KEY_LEFTALT, false}, {KEY_LEFTCTRL, true},
                                    {KEY_DOT, true},         {KEY_DOT, false},     {KEY_LEFTCTRL, false}};
  EXPECT_EQ(pasteKeystrokes(KEY_DOT, {KEY_RIGHTSHIFT, KEY_LEFTALT}), expected);
  EXPECT_EQ(pasteKeystrokes(), (std::vector<KeyEvent>{{KEY_LEFTCTRL, true}, {KEY_V, true}, {KEY_V, false},
                                                      {KEY_LEFTCTRL, false}}));
}

TEST(TextInserterKeysTest, TypingUsesUsLayoutWithShiftAndSkipsUnknownCharacters) {
  QString skipped;
  // Z and the exclamation mark are wrapped in their own Shift press and release, the latter as
  // Shift+1, and the newline becomes Enter. The é and € add no events and are collected in the
  // order they occur.
  std::vector<KeyEvent> expected = {
      {KEY_A, true},         {KEY_A, false},        {KEY_LEFTSHIFT, true}, {KEY_Z, true},
      {KEY_Z, false},        {KEY_LEFTSHIFT, false}, {KEY_SPACE, true},    {KEY_SPACE, false},
      {KEY_LEFTSHIFT, true}, {KEY_1, true},          {KEY_1, false},       {KEY_LEFTSHIFT, false},
      {KEY_SLASH, true},     {KEY_SLASH, false},     {KEY_ENTER, true},    {KEY_ENTER, false},
  };
  EXPECT_EQ(typingKeystrokes(QString::fromUtf8("aZ é!/\n€"), &skipped), expected);
  EXPECT_EQ(skipped, QString::fromUtf8("é€"));
}

// Qt's message handler is a plain function pointer, so the lambdas installed below cannot capture
// anything. They write to this shared list, which a test clears before use.
QStringList capturedMessages;

TEST(TextInserterKeysTest, FallbackTypesThroughInjectorAndSaysSo) {
  std::vector<KeyEvent> sent;
  auto scheduler = std::make_shared<ManualScheduler>();
  TextInserter inserter(std::make_unique<RefusingClipboard>(), std::make_unique<RecordingInjector>(sent), scheduler);
  capturedMessages.clear();
  auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
    capturedMessages.append(message);
  });
  inserter.insertText("ok");
  // The handler is process-wide, so the previous one is put back as soon as the call under test is
  // over.
  qInstallMessageHandler(previous);
  EXPECT_EQ(sent, typingKeystrokes("ok"));
  EXPECT_TRUE(capturedMessages.join("\n").contains("typing the text instead")) << capturedMessages.join("\n").toStdString();
  // One second is well past the restoration delay. Had a restoration been scheduled, it would run
  // here and RefusingClipboard would fail the test.
  scheduler->advance(1);
}

// Typing through uinput reaches only US-ASCII: what it leaves out is logged and reported, not lost silently.
TEST(TextInserterKeysTest, TypingWithoutAClipboardReportsTheCharactersLeftOut) {
  std::vector<KeyEvent> sent;
  // A null clipboard is a valid argument and means that the text is typed straight away.
  TextInserter inserter(nullptr, std::make_unique<RecordingInjector>(sent), std::make_shared<ManualScheduler>());
  QString reported;
  inserter.onCharactersSkipped = [&](const QString& skipped) { reported = skipped; };
  capturedMessages.clear();
  auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
    capturedMessages.append(message);
  });
  inserter.insertText(QString::fromUtf8("Köln ok"));
  // This text leaves nothing out, so the callback must not run again: a call with an empty string
  // would overwrite the reported ö.
  inserter.insertText("plain");
  qInstallMessageHandler(previous);
  EXPECT_EQ(sent, typingKeystrokes(QString::fromUtf8("Kln okplain")));
  EXPECT_EQ(reported, QString::fromUtf8("ö"));
  EXPECT_TRUE(capturedMessages.join("\n").contains(QString::fromUtf8("left out: ö"))) << capturedMessages.join("\n").toStdString();
}

// Clipboard contents that record what was restored, to see which contents come back.
class RecordingClipboard final : public Clipboard {
 public:
  ClipboardContents save() const override { return current; }
  bool putText(const QString& text) override {
    current = {{"text/plain", text.toUtf8()}};
    return true;
  }
  void restore(const ClipboardContents& contents) override { current = contents; }
  ClipboardContents current{{"text/plain", "the user's"}, {"image/png", QByteArray("\x89PNG", 4)}};
};

TEST(TextInserterKeysTest, AResultDuringThePendingRestorationWaitsAndTheUsersClipboardComesBack) {
  std::vector<KeyEvent> sent;
  auto scheduler = std::make_shared<ManualScheduler>();
  auto clipboard = std::make_unique<RecordingClipboard>();
  // The inserter takes ownership of the clipboard, but the object itself does not move, so this
  // pointer stays valid as long as the inserter lives.
  RecordingClipboard* view = clipboard.get();
  ClipboardContents users = view->current;
  TextInserter inserter(std::move(clipboard), std::make_unique<RecordingInjector>(sent), scheduler);
  inserter.insertText("first");
  // The first paste is due to be undone at 0.15 s. The second text arrives at 0.05 s and waits,
  // since replacing the clipboard now could make the first program paste the wrong text.
  scheduler->advance(0.05);
  inserter.insertText("second");
  EXPECT_EQ(view->current, (ClipboardContents{{"text/plain", "first"}})) << "the first paste keeps its time to be read";
  EXPECT_EQ(sent, pasteKeystrokes());
  // At 0.15 s the first delay ends and the waiting text is pasted, with a full delay of its own.
  scheduler->advance(0.10);
  EXPECT_EQ(view->current, (ClipboardContents{{"text/plain", "second"}}));
  EXPECT_EQ(sent.size(), 2 * pasteKeystrokes().size());
  scheduler->advance(TextInserter::kRestoreDelay);
  // The contents from before the first paste come back, not "first", which is what a save made at
  // the second insertion would have kept.
  EXPECT_EQ(view->current, users);
}

}  // namespace
}  // namespace parlavo
