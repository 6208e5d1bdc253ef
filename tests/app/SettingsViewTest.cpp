/*
 * Opens the settings window over a scripted service and checks that it shows the stored state and
 * that each control acts on it. A fake login item and a recorded folder opener take the place of
 * the desktop, while preferences go through real QSettings, which the tests read back through
 * fresh objects. Several tests set the state up first and build the view afterwards, because they
 * are about what the window shows on opening. Others change the service or the permissions under
 * an open window and expect it to follow. The last two tests use the autostart entry alone, on
 * real files.
 */
#include "app/SettingsView.h"

#include "app/InterfaceFixture.h"
#include "app/InterfaceStyle.h"
#include "app/Screenshots.h"

#include <QDir>
#include <QFile>

#include <fstream>

#include <gtest/gtest.h>

namespace parlavo {
namespace {

using test::showsSymbol;
using test::visibleButton;
using test::visibleTexts;

// A login item that answers what the test sets and counts the calls made to it.
class FakeLoginItem final : public LoginItem {
 public:
  // Counts although it is const, which is why the counter is mutable.
  bool isEnabled() const override {
    ++reads;
    return enabled;
  }
  void registerItem() override {
    // Counted before the possible throw, so a failed attempt shows up in the count while enabled
    // keeps its old value.
    ++registrations;
    if (fails) throw std::runtime_error("Could not write ~/.config/autostart/parlavo.desktop: Permission denied");
    enabled = true;
  }
  void unregisterItem() override {
    ++unregistrations;
    enabled = false;
  }
  bool enabled = false;
  bool fails = false;
  mutable int reads = 0;
  int registrations = 0;
  int unregistrations = 0;
};

class SettingsViewTest : public test::InterfaceFixture {
 protected:
  // The view shares the login item with the fixture, so a test can change its answers and read its
  // counters while the window is open. Folders the view asks to open are only noted in opened_.
  // Events are processed so that the layout has settled before anything is read.
  std::unique_ptr<SettingsView> makeView() {
    SettingsView::Platform platform{loginItem_, [this](const QString& folder) { opened_ << folder; }, keys()};
    auto view = std::make_unique<SettingsView>(*service_, *permissions_, std::move(platform));
    view->resize(400, 560);
    view->show();
    test::processEventsFor(5);
    return view;
  }

  // Reports a missing widget by its object name, which is easier to trace than a later failure in
  // the test.
  template <typename T>
  T* find(const SettingsView& view, const char* name) {
    T* widget = view.findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // Reads the text colour of the row's title, not of the status text beside it. Without such a
  // label the result is an invalid colour, which matches none of the expected ones.
  QColor statusColor(const SettingsView& view) {
    for (auto* label : view.findChildren<QLabel*>())
      if (label->text() == "Status") return label->palette().color(QPalette::WindowText);
    return {};
  }

  std::shared_ptr<FakeLoginItem> loginItem_ = std::make_shared<FakeLoginItem>();
  QStringList opened_;
};

TEST_F(SettingsViewTest, FirstOpeningShowsTheSevenSectionsWithTheDefaults) {
  setPermissions(true);
  auto view = makeView();
  QStringList texts = visibleTexts(view->form());
  QStringList headers{"Input", "Transcription", "Post-processing", "General", "Permissions", "Storage", "About"};
  // Starts at -1, the same value indexOf returns for a missing header. A header at index 0 passes,
  // as 0 is greater than -1, while a missing one gives -1 and fails.
  qsizetype previous = -1;
  for (const QString& header : headers) {
    qsizetype at = texts.indexOf(header);
    EXPECT_GT(at, previous) << header.toStdString() << " in order";
    previous = at;
  }
  for (const char* text : {"Shortcut", "Right Ctrl", "Trigger Modes",
                           "Hold Right Ctrl: push-to-talk\nDouble-press Right Ctrl: hands-free (press again to stop)",
                           "Model", "Precision", "Status", "Not loaded", "Remove filler words", "Launch at Login",
                           "Microphone", "Accessibility", "Model data", "0 MB", "Show in File Manager", "Parlavo",
                           "v0.1.0",
                           "Free, local voice-to-text powered by Veltran."})
    EXPECT_TRUE(texts.contains(text)) << text;
  auto* picker = find<QComboBox>(*view, "parlavoModelPicker");
  EXPECT_EQ(picker->currentText(), "Base (~142 MB)");
  QStringList choices;
  for (int i = 0; i < picker->count(); ++i) choices << picker->itemText(i);
  EXPECT_EQ(choices, (QStringList{"Tiny (~75 MB)", "Base (~142 MB)", "Small (~466 MB)", "Medium (~1.5 GB)"}));
  EXPECT_TRUE(find<QCheckBox>(*view, "parlavoRemoveFillerWords")->isChecked());
  EXPECT_FALSE(find<QCheckBox>(*view, "parlavoLaunchAtLogin")->isChecked());
  // The path is expected in its short form, with the home folder written as a tilde.
  EXPECT_EQ(find<QLabel>(*view, "parlavoModelsFolder")->text(), "~/.local/share/parlavo/models");
  EXPECT_EQ(view->saveError(), "");
  EXPECT_EQ(visibleButton(view->form(), "Grant"), nullptr);
  EXPECT_TRUE(showsSymbol(view->form(), "checkmark.circle.fill"));
  test::saveScreenshot(view->grab(), "settings-window");
}

TEST_F(SettingsViewTest, MissingPermissionsOfferGrantButtonsThatAsk) {
  setPermissions(false);
  auto view = makeView();
  // Each permission has a button of its own, so the test can follow one of them changing while the
  // other stays.
  auto* microphone = find<QPushButton>(*view, "parlavoGrantMicrophone");
  auto* accessibility = find<QPushButton>(*view, "parlavoGrantAccessibility");
  EXPECT_TRUE(microphone->isVisibleTo(view.get()));
  EXPECT_TRUE(accessibility->isVisibleTo(view.get()));
  EXPECT_FALSE(showsSymbol(view->form(), "checkmark.circle.fill"));
  test::saveScreenshot(view->form().grab(), "settings-permissions-missing");

  access_ = true;  // the user allows the microphone when asked
  microphone->click();
  // The answer to the request comes through the event loop, so the button does not vanish within
  // the click itself.
  ASSERT_TRUE(test::processEventsUntil([&] { return !microphone->isVisibleTo(view.get()); }));
  EXPECT_TRUE(accessibility->isVisibleTo(view.get())) << "keyboard access changes only at the next refresh";
}

TEST_F(SettingsViewTest, StatusTextAndColourFollowEveryModelState) {
  const struct {
    test::NamedModelState model;
    QString text;
    QColor color;
  } cases[] = {
      {test::kModelStates[0], "Not loaded", style::kGray},
      {test::kModelStates[1], "Downloading 42%", style::kOrange},
      {test::kModelStates[2], "Loading...", style::kOrange},
      {test::kModelStates[3], "Ready", style::kGreen},
      {test::kModelStates[4], test::kModelStates[4].state.message, style::kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.name);
    // The service is put in the wanted state before the window opens, so the label must be right
    // from the start and not only after a change.
    startOver(c.model.state);
    auto view = makeView();
    EXPECT_EQ(find<QLabel>(*view, "parlavoModelStatus")->text(), c.text);
    // The label and the static helper must give the same text for the same state.
    EXPECT_EQ(SettingsView::modelStatusText(c.model.state), c.text);
    EXPECT_EQ(statusColor(*view), c.color);
    // One comparison demands the Retry button in the error state and forbids it in the others.
    EXPECT_EQ(visibleButton(view->form(), "Retry") != nullptr, c.model.state.kind == ModelState::Kind::error);
    test::saveScreenshot(view->form().grab(), QString("settings-model-") + c.model.name);
  }
  // The percentage is cut off and not rounded: 99.9 becomes 99, so the text does not claim 100
  // before the download is complete. In the same way 0.425 reads as 42 above.
  EXPECT_EQ(SettingsView::modelStatusText(ModelState::downloading(0.999)), "Downloading 99%");
}

TEST_F(SettingsViewTest, RetryAfterAFailureReachesReady) {
  setPermissions(true);
  bringModelTo(ModelState::error("no network"));
  auto view = makeView();
  // Clears the scripted failure, so that the load started by Retry can succeed.
  engines_->setScript({});
  visibleButton(view->form(), "Retry")->click();
  ASSERT_TRUE(test::processEventsUntil([&] { return service_->modelState() == ModelState::ready(); }));
  EXPECT_EQ(find<QLabel>(*view, "parlavoModelStatus")->text(), "Ready");
  EXPECT_EQ(statusColor(*view), style::kGreen);
  EXPECT_EQ(visibleButton(view->form(), "Retry"), nullptr);
}

TEST_F(SettingsViewTest, OnlyAChoiceTheUserMakesLoadsTheModel) {
  setPermissions(true);
  auto view = makeView();
  auto* picker = find<QComboBox>(*view, "parlavoModelPicker");

  // A change from the code moves the picker too, but it must not be taken for the user's choice.
  service_->setSelectedModel("tiny");  // the picker follows without loading
  test::processEventsFor(10);
  EXPECT_EQ(picker->currentText(), "Tiny (~75 MB)");
  EXPECT_EQ(engines_->downloadCount(), 0u);

  // QComboBox emits activated only for user interaction, so the test emits it by hand. Index 0 is
  // "Tiny", already selected by the step above, and choosing it again must not load anything.
  emit picker->activated(0);  // the user picks the model already in use
  test::processEventsFor(10);
  EXPECT_EQ(engines_->downloadCount(), 0u);

  // A real choice both moves the index and emits the signal; setCurrentIndex does only the first,
  // so both are done here.
  picker->setCurrentIndex(2);
  emit picker->activated(2);
  ASSERT_TRUE(test::processEventsUntil([&] { return service_->modelState() == ModelState::ready(); }));
  EXPECT_EQ(QSettings("Parlavo", "Parlavo").value("selectedModel").toString(), "small");
  // Ends the test if the count is wrong, which guards the access to downloads[0] on the next line.
  ASSERT_EQ(engines_->downloadCount(), 1u);
  EXPECT_EQ(engines_->downloads[0].variant, "small");
}

TEST_F(SettingsViewTest, PrecisionChoiceIsStoredAndReloadsTheModel) {
  setPermissions(true);
  // The first load is finished before the window opens, so the reload below is the second
  // download.
  bringModelTo(ModelState::ready());
  auto view = makeView();
  auto* picker = find<QComboBox>(*view, "parlavoPrecisionPicker");
  EXPECT_EQ(picker->currentText(), "Fast");
  QStringList choices;
  for (int i = 0; i < picker->count(); ++i) choices << picker->itemText(i);
  EXPECT_EQ(choices, (QStringList{"Fast", "Exact"}));

  picker->setCurrentIndex(1);
  emit picker->activated(1);
  EXPECT_EQ(QSettings("Parlavo", "Parlavo").value("precision").toString(), "exact");
  // Waiting for ready alone could succeed at once, since the model was ready before the change.
  // The second download shows that a new load really took place.
  ASSERT_TRUE(test::processEventsUntil(
      [&] { return engines_->downloadCount() == 2 && service_->modelState() == ModelState::ready(); }));
  // Engines are listed in the order of their creation, so the last one belongs to the reload.
  EXPECT_EQ(engines_->createdWith.back(), veltran::ComputePrecision::exact);
  EXPECT_EQ(picker->currentText(), "Exact");
}

TEST_F(SettingsViewTest, FillerWordSwitchIsStoredAtOnce) {
  setPermissions(true);
  // Stored before the view is built and opposite to the default, which is on, so an unchecked box
  // proves that the setting was read.
  QSettings("Parlavo", "Parlavo").setValue("removeFillerWords", false);
  auto view = makeView();
  auto* toggle = find<QCheckBox>(*view, "parlavoRemoveFillerWords");
  EXPECT_FALSE(toggle->isChecked());
  toggle->click();
  // A new QSettings object is asked right after the click, with no events processed between, so
  // the change must be written within the click.
  EXPECT_TRUE(QSettings("Parlavo", "Parlavo").value("removeFillerWords").toBool());
  toggle->click();
  EXPECT_FALSE(QSettings("Parlavo", "Parlavo").value("removeFillerWords").toBool());
}

// A change the disk refuses (here: a file stands where the folders of the preferences and the autostart
// entry go) is put back, and the window says which file could not be written; made again once the disk
// takes it, the change is kept. Failing writes, renames and a full disk are the fault-injection tests'.
TEST_F(SettingsViewTest, ChangesThatCannotBeSavedGoBackAndSayWhy) {
  setPermissions(true);
  const QString blocked = folder_.path() + "/blocked";
  const QString entryPath = blocked + "/autostart/parlavo.desktop";
  // Built here and not by makeView, because this test needs the real autostart entry instead of
  // the fake one.
  SettingsView view(*service_, *permissions_,
                    {std::make_shared<AutostartEntry>(entryPath, "parlavo"), [](const QString&) {}, keys()});
  // The new path applies to QSettings objects made from now on, so the preferences written by the
  // clicks below go under the blocked folder.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, blocked + "/config");
  // Opening for writing creates an empty file where a folder is needed; the temporary object
  // closes it at once.
  QFile(blocked).open(QIODevice::WriteOnly);
  const QString settingsFile = QSettings("Parlavo", "Parlavo").fileName();
  auto* filler = find<QCheckBox>(view, "parlavoRemoveFillerWords");
  auto* launch = find<QCheckBox>(view, "parlavoLaunchAtLogin");
  auto* precision = find<QComboBox>(view, "parlavoPrecisionPicker");

  filler->click();
  // The box was on by default, the click turned it off, and the refused write turned it on again.
  EXPECT_TRUE(filler->isChecked());
  EXPECT_TRUE(view.saveError().contains(settingsFile)) << view.saveError().toStdString();
  precision->setCurrentIndex(1);
  emit precision->activated(1);
  // Index 1 was chosen, yet the picker must be back at the precision that is still in force.
  EXPECT_EQ(precision->currentText(), "Fast");
  launch->click();
  EXPECT_FALSE(launch->isChecked());
  EXPECT_TRUE(view.saveError().contains(blocked + "/autostart")) << view.saveError().toStdString();
  // Gives a wrongly queued load the chance to run before the count is read.
  test::processEventsFor(10);
  EXPECT_EQ(engines_->downloadCount(), 0u) << "a precision that was not saved loads nothing";

  // With the file gone, the missing folders can be created and the same two clicks can succeed.
  QFile::remove(blocked);
  filler->click();
  launch->click();
  // An error shown earlier must be cleared once the changes have been saved.
  EXPECT_EQ(view.saveError(), "");
  EXPECT_FALSE(filler->isChecked());
  EXPECT_TRUE(launch->isChecked());
  // Reads the file itself, with true as the fallback: if the value had not been written, the
  // result would be true and the check would fail.
  EXPECT_FALSE(QSettings(settingsFile, QSettings::IniFormat).value("removeFillerWords", true).toBool());
  // A new entry object knows nothing of the click, so its answer comes from the file on disk.
  EXPECT_TRUE(AutostartEntry(entryPath, "parlavo").isEnabled());
}

TEST_F(SettingsViewTest, LaunchAtLoginIsReadOnceAndAFailedChangeRevertsWithoutASecondCall) {
  setPermissions(true);
  // Set before the window opens, because the window reads the login item only then.
  loginItem_->enabled = true;
  auto view = makeView();
  auto* toggle = find<QCheckBox>(*view, "parlavoLaunchAtLogin");
  EXPECT_TRUE(toggle->isChecked());
  toggle->click();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(loginItem_->unregistrations, 1);

  // The next click tries to register and fails. Setting the switch back is itself a change of the
  // box, and it must not be taken as a request to unregister.
  loginItem_->fails = true;
  toggle->click();
  EXPECT_FALSE(toggle->isChecked()) << "the failed registration put the switch back";
  EXPECT_EQ(loginItem_->registrations, 1);
  EXPECT_EQ(loginItem_->unregistrations, 1) << "putting it back called nothing";
  // The one read took place on opening; neither the clicks nor the failure may ask again.
  EXPECT_EQ(loginItem_->reads, 1);
}

TEST_F(SettingsViewTest, StorageRowShowsTheUsageAndOpensTheModelsFolder) {
  setPermissions(true);
  std::filesystem::create_directories(service_->modelsDirectory() / "base");
  {
    // The inner scope closes the file, so all 300000 bytes are on disk before the view measures
    // the folder.
    std::ofstream file(service_->modelsDirectory() / "base" / "weights.bin", std::ios::binary);
    file << std::string(300000, 'x');
  }
  auto view = makeView();
  QString usage = find<QLabel>(*view, "parlavoDiskUsage")->text();
  // Only the unit is checked: 300000 bytes fall in the range shown as KB, and the exact figure
  // depends on how the usage is counted.
  EXPECT_TRUE(usage.endsWith("KB")) << usage.toStdString();
  visibleButton(view->form(), "Show in File Manager")->click();
  EXPECT_EQ(opened_, QStringList{QString::fromStdString(service_->modelsDirectory().string())});
}

TEST_F(SettingsViewTest, ShortcutCapShowsAndChangesTheDictationKey) {
  setPermissions(true);
  auto view = makeView();
  int announced = 0;
  // The window announces the key and the test stores it, as the application would; the cap and the
  // hint are then read again.
  QObject::connect(view.get(), &SettingsView::triggerKeyChosen, [&](int key) {
    announced = key;
    triggerKey_ = key;
  });
  visibleButton(view->form(), "Right Ctrl")->click();
  press(KEY_F13);
  EXPECT_EQ(announced, KEY_F13);
  QStringList texts = visibleTexts(view->form());
  EXPECT_TRUE(texts.contains("F13"));
  // The explanation of the trigger modes names the key as well, so it has to change together with
  // the cap.
  EXPECT_TRUE(texts.contains("Hold F13: push-to-talk\nDouble-press F13: hands-free (press again to stop)"));
}

// The Permissions rows say, in the tooltip's words, how this session serves dictation; typing through
// uinput adds that it reaches only US-ASCII and what it left out.
TEST_F(SettingsViewTest, PermissionRowsNameTheSessionsMechanisms) {
  setPermissions(true);
  auto view = makeView();
  // Until the mechanisms have been reported the row stays hidden instead of showing a guess.
  EXPECT_FALSE(find<QLabel>(*view, "parlavoInsertionMechanism")->isVisibleTo(view.get())) << "nothing known yet";
  const struct {
    InsertionMechanism insertion;
    QString skipped;
    QString shown;
  } cases[] = {
      {InsertionMechanism::dataControlPaste, "", "Pasting: clipboard"},
      {InsertionMechanism::remoteDesktopTyping, "", "Typing: desktop portal"},
      {InsertionMechanism::uinputTyping, "", "Typing: uinput (US-ASCII only)\nOnly US-ASCII can be typed this way."},
      {InsertionMechanism::uinputTyping, QString::fromUtf8("é✓"),
       QString::fromUtf8("Typing: uinput (US-ASCII only)\nOnly US-ASCII can be typed this way. Left out last time: é✓")},
  };
  for (const auto& [insertion, skipped, shown] : cases) {
    // The same window is reused for all rows. Labels are read with no events processed between, so
    // they must be updated within these two calls.
    permissions_->setMechanisms({KeyMechanism::desktopShortcut, insertion, IndicatorMechanism::layerShell},
                                "desktop shortcut (Ctrl+Alt+D)");
    // Called in each pass, with an empty string where nothing was left out, so each row states its
    // own skipped characters.
    permissions_->noteSkippedCharacters(skipped);
    EXPECT_EQ(find<QLabel>(*view, "parlavoDictationKeyMechanism")->text(), "Dictation key: desktop shortcut (Ctrl+Alt+D)");
    EXPECT_EQ(find<QLabel>(*view, "parlavoInsertionMechanism")->text(), shown);
  }
}

// Where the desktop's shortcut is the key, the cap names it and cannot capture another key.
TEST_F(SettingsViewTest, DesktopShortcutCapNamesTheShortcutAndIsNotClickable) {
  setPermissions(true);
  // The local variable hides the fixture's method of the same name from its own initialiser
  // onwards, so the method has to be reached through this.
  TriggerKeyPicker::Platform keys = this->keys();
  // Supplying a shortcut text here is what turns the cap from a key to be captured into a plain
  // name.
  keys.desktopShortcut = [] { return QStringLiteral("Ctrl+Alt+D"); };
  SettingsView view(*service_, *permissions_, {loginItem_, [](const QString&) {}, keys});
  view.show();
  auto* cap = find<QPushButton>(view, "parlavoTriggerKey");
  EXPECT_EQ(cap->text(), "desktop shortcut (Ctrl+Alt+D)");
  EXPECT_FALSE(cap->isEnabled());
  QStringList texts = visibleTexts(view.form());
  EXPECT_TRUE(texts.contains("Your desktop handles this shortcut: change its keys in the desktop's keyboard settings."));
  // The hint uses the bare shortcut, without the words "desktop shortcut" that the cap puts around
  // it.
  EXPECT_TRUE(texts.contains("Hold Ctrl+Alt+D: push-to-talk\nDouble-press Ctrl+Alt+D: hands-free (press again to stop)"));
}

TEST(AutostartEntryTest, WritesAQuotedEntryAndRemovesIt) {
  QTemporaryDir folder;
  QString path = folder.path() + "/config/autostart/parlavo.desktop";
  // The command holds a space and a dollar sign: the first calls for quotes, the second for an
  // escape within them.
  AutostartEntry entry(path, "/opt/my apps/par$lavo");
  EXPECT_FALSE(entry.isEnabled());
  entry.registerItem();
  EXPECT_TRUE(entry.isEnabled());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QString contents = QString::fromUtf8(file.readAll());
  file.close();
  EXPECT_TRUE(contents.startsWith("[Desktop Entry]\nType=Application\n"));
  // The four backslashes in this literal are two in the file. Quoting in Exec puts one before the
  // dollar sign, and the rules for string values in a desktop entry double it.
  EXPECT_TRUE(contents.contains("\nExec=\"/opt/my apps/par\\\\$lavo\"\n")) << contents.toStdString();
  entry.unregisterItem();
  EXPECT_FALSE(QFile::exists(path));
  entry.unregisterItem();  // nothing to remove is no failure

  // Makes sure the folder exists before the test writes an entry of its own into it.
  QDir().mkpath(folder.path() + "/config/autostart");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("[Desktop Entry]\nHidden=true\n");
  file.close();
  // The file is present, so its existence alone is not enough to count as enabled; its contents
  // have to be read.
  EXPECT_FALSE(entry.isEnabled()) << "a hidden entry is switched off";
}

TEST(AutostartEntryTest, AnUnwritableFolderFailsWithTheReason) {
  // No folder can be created under /proc, not even by root, so the failure does not depend on who
  // runs the test.
  AutostartEntry entry("/proc/parlavo-autostart/parlavo.desktop", "/usr/bin/parlavo");
  try {
    entry.registerItem();
    // Reached only if nothing was thrown, which would otherwise let the test pass without a check.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // The message has to name the folder concerned, because it is what the user gets to read.
    EXPECT_TRUE(std::string(error.what()).find("/proc/parlavo-autostart") != std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace parlavo
