/*
 * Builds a scrolling form of seven sections and keeps it in step with the transcription service
 * and the permission manager. The section builders create the widgets and store pointers to those
 * that change; refreshModel() and refreshPermissions() then fill them from the current state, at
 * construction and after each change signal. User input runs the other way: a handler stores the
 * choice first, then either clears the error line or shows the failure there and puts the control
 * back. Model loads are deferred with runLater(), so they start after the widget's own event is
 * done.
 */
#include "app/SettingsView.h"

#include "app/InterfaceStyle.h"
#include "app/Preferences.h"
#include "app/Scheduler.h"
#include "app/Symbols.h"
#include "app/ToggleSwitch.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

namespace parlavo {

using style::ControlSize;
using style::Foreground;
using style::TextStyle;

namespace {

// Every text the settings show. "Fn" in a text stands for the dictation key the user chose.
namespace text {
const char* const kInput = "Input";
const char* const kShortcut = "Shortcut";
const char* const kTriggerModes = "Trigger Modes";
// inputSection() replaces each "Fn" here with the label of the current key, matching case, so the
// letters must not appear in any other sense. A key labelled "F9" gives "Hold F9: push-to-talk".
const char* const kTriggerModesHelp = "Hold Fn: push-to-talk\nDouble-press Fn: hands-free (press again to stop)";
const char* const kTranscription = "Transcription";
const char* const kModel = "Model";
const char* const kPrecision = "Precision";
const char* const kPrecisionHelp = "Fast: 8-bit weights and the processor's quicker arithmetic. "
                                   "Exact: 32-bit arithmetic throughout, slower.";
const char* const kStatus = "Status";
const char* const kRetry = "Retry";
const char* const kPostProcessing = "Post-processing";
const char* const kRemoveFillerWords = "Remove filler words";
const char* const kGeneral = "General";
const char* const kLaunchAtLogin = "Launch at Login";
const char* const kPermissions = "Permissions";
const char* const kMicrophone = "Microphone";
const char* const kAccessibility = "Accessibility";
const char* const kGrant = "Grant";
const char* const kAsciiOnly = "Only US-ASCII can be typed this way.";
const char* const kLeftOut = "Left out last time: ";
const char* const kStorage = "Storage";
const char* const kModelData = "Model data";
const char* const kShowFolder = "Show in File Manager";
const char* const kAbout = "About";
const char* const kAppName = "Parlavo";
const char* const kVersion = "v0.1.0";
const char* const kAboutText = "Free, local voice-to-text powered by Veltran.";
}  // namespace text

// The picker's choices: label and the stored value of "selectedModel".
constexpr std::pair<const char*, const char*> kModelChoices[] = {
    {"Tiny (~75 MB)", "tiny"},
    {"Base (~142 MB)", "base"},
    {"Small (~466 MB)", "small"},
    {"Medium (~1.5 GB)", "medium"},
};

// The precision picker's choices: label and the precision.
constexpr std::pair<const char*, veltran::ComputePrecision> kPrecisionChoices[] = {
    {"Fast", veltran::ComputePrecision::fast},
    {"Exact", veltran::ComputePrecision::exact},
};

// Read with a default of true in postProcessingSection() and written by setRemoveFillerWords();
// both must use the same key.
constexpr const char* kRemoveFillerWordsKey = "removeFillerWords";
constexpr int kFormMargin = 16;
constexpr int kSymbolSize = 16;

// A text that shortens itself in the middle to the width it gets; the whole text is its tool tip.
class MiddleElidedLabel : public QLabel {
 public:
  MiddleElidedLabel(const QString& content, QWidget* parent) : QLabel(content, parent) {
    setToolTip(content);
    setMinimumWidth(40);
    // Ignoring the size hint keeps a long path from widening the form: the layout decides the
    // width, down to the 40 pixels set above, and the text adapts to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

 protected:
  // Shortens at paint time and leaves text() whole, so a wider window shows more of the path
  // without anyone setting the text again.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(text(), Qt::ElideMiddle, width()));
  }
};

// `path` with the home folder written as "~", as shells and file managers show it.
QString homeAbbreviated(const QString& path) {
  QString home = QDir::homePath();
  if (path == home) return "~";
  // The slash in the test keeps a sibling folder from matching. With home "/home/user",
  // "/home/user/models" becomes "~/models" while "/home/user2/models" stays as it is.
  if (path.startsWith(home + "/")) return "~" + path.mid(home.size());
  return path;
}

// A symbol and a text: the leading part of a form row.
QWidget* labelled(const QString& content, const QString& symbol, const QColor& color, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(makeSymbolLabel(symbol, kSymbolSize, color, box));
  layout->addWidget(style::makeText(content, TextStyle::body, Foreground::primary, box));
  return box;
}

// A row: the leading widget, flexible space, the trailing widgets.
QWidget* row(QWidget* leading, std::initializer_list<QWidget*> trailing, QWidget* parent) {
  // The widgets may arrive with another parent: adding them to the layout makes them children of
  // box, which then owns them.
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(leading);
  layout->addStretch(1);
  for (QWidget* widget : trailing) layout->addWidget(widget);
  return box;
}

// A section: its header above a rounded group of rows separated by hairlines.
QWidget* section(const QString& header, std::initializer_list<QWidget*> rows, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  QLabel* title = style::makeText(header, TextStyle::caption, Foreground::secondary, box);
  title->setFont(style::font(TextStyle::caption, true));
  title->setContentsMargins(10, 0, 0, 0);
  layout->addWidget(title);
  auto* group = new QFrame(box);
  group->setObjectName("parlavoSettingsGroup");
  QPalette palette = group->palette();
  // The selector names the object because a plain QFrame rule would also reach the labels inside
  // the group, QLabel being a QFrame, and draw the border around each of them.
  group->setStyleSheet(QStringLiteral("QFrame#parlavoSettingsGroup { background: %1; border: 1px solid %2;"
                                      " border-radius: 8px; }")
                           .arg(palette.color(QPalette::Base).name(), palette.color(QPalette::Midlight).name()));
  auto* rowsLayout = new QVBoxLayout(group);
  rowsLayout->setContentsMargins(12, 8, 12, 8);
  rowsLayout->setSpacing(8);
  bool first = true;
  for (QWidget* widget : rows) {
    // A line goes before each row except the first, so three rows get two lines and a single row
    // gets none.
    if (!first) {
      auto* line = new QFrame(group);
      line->setFixedHeight(1);
      line->setStyleSheet("background: " + palette.color(QPalette::Midlight).name() + "; border: none;");
      rowsLayout->addWidget(line);
    }
    first = false;
    widget->setParent(group);
    rowsLayout->addWidget(widget);
  }
  layout->addWidget(group);
  return box;
}

}  // namespace

// Supplies the real autostart entry and file manager, while the caller provides the key part. The
// constructor takes the whole bundle as an argument, so other implementations can be passed in its
// place.
SettingsView::Platform SettingsView::Platform::system(TriggerKeyPicker::Platform keys) {
  return {std::make_shared<AutostartEntry>(),
          [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }, std::move(keys)};
}

QString SettingsView::modelStatusText(const ModelState& state) {
  switch (state.kind) {
    case ModelState::Kind::unloaded: return QStringLiteral("Not loaded");
    // The cast drops the fraction: a progress of 0.425 shows as 42%, and 100% appears only once
    // progress reaches 1. The percent sign after %1 is literal text.
    case ModelState::Kind::downloading: return QStringLiteral("Downloading %1%").arg(int(state.progress * 100));
    case ModelState::Kind::loading: return QStringLiteral("Loading...");
    case ModelState::Kind::ready: return QStringLiteral("Ready");
    // The message stands alone, without a prefix; the red from modelStatusColor() marks it as an
    // error.
    case ModelState::Kind::error: return state.message;
  }
  return {};
}

QColor SettingsView::modelStatusColor(const ModelState& state) {
  switch (state.kind) {
    case ModelState::Kind::unloaded: return style::kGray;
    case ModelState::Kind::downloading:
    case ModelState::Kind::loading: return style::kOrange;
    case ModelState::Kind::ready: return style::kGreen;
    case ModelState::Kind::error: return style::kRed;
  }
  return style::kGray;
}

// Order matters: the sections must exist before the refresh calls, which write to widgets from
// several of them. The service and the permission manager are used by reference and must outlive
// the view.
SettingsView::SettingsView(TranscriptionService& transcription, PermissionManager& permissions, Platform platform,
                           QWidget* parent)
    : QWidget(parent),
      transcription_(transcription),
      permissions_(permissions),
      platform_(std::move(platform)),
      form_(new QWidget) {
  setObjectName("parlavoSettings");
  resize(kWidth, kHeight);
  auto* formLayout = new QVBoxLayout(form_);
  formLayout->setContentsMargins(kFormMargin, kFormMargin, kFormMargin, kFormMargin);
  formLayout->setSpacing(14);
  saveError_ = style::makeText("", TextStyle::caption, Foreground::primary, form_);
  saveError_->setObjectName("parlavoSaveError");
  saveError_->setWordWrap(true);
  style::setTextColor(saveError_, style::kRed);
  // Hidden until a save fails. It comes first in the form, which is why showSaveError() scrolls to
  // it.
  saveError_->hide();
  formLayout->addWidget(saveError_);
  // The braced list evaluates from left to right, so the sections are created, and then added, in
  // the order written.
  for (QWidget* part : {inputSection(), transcriptionSection(), postProcessingSection(), generalSection(),
                        permissionsSection(), storageSection(), aboutSection()})
    formLayout->addWidget(part);
  formLayout->addStretch(1);

  scroll_ = new QScrollArea(this);
  // form_ was created without a parent; from here the scroll area owns it.
  scroll_->setWidget(form_);
  // Lets the form follow the width of the view, so that wrapped texts and the shortened path fit
  // without the horizontal scroll bar turned off below.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll_);

  // The slots ignore what the signals carry and read the service afresh, so several changes in a
  // row end in the same picture whatever their order.
  connect(&transcription_, &TranscriptionService::modelStateChanged, this, [this] { refreshModel(); });
  connect(&transcription_, &TranscriptionService::selectedModelChanged, this, [this] { refreshModel(); });
  connect(&transcription_, &TranscriptionService::precisionChanged, this, [this] { refreshModel(); });
  connect(&permissions_, &PermissionManager::hasMicrophoneChanged, this, [this] { refreshPermissions(); });
  connect(&permissions_, &PermissionManager::hasAccessibilityChanged, this, [this] { refreshPermissions(); });
  // The signals report changes only, so the starting state has to be fetched once.
  refreshModel();
  refreshPermissions();
}

QWidget* SettingsView::inputSection() {
  auto* picker = new TriggerKeyPicker(platform_.keys, form_);
  QWidget* shortcut = row(labelled(text::kShortcut, "keyboard", style::kAccent, form_), {picker}, form_);
  QLabel* keyNote = style::makeText(picker->note(), TextStyle::caption, Foreground::secondary, form_);
  keyNote->setObjectName("parlavoTriggerKeyNote");
  keyNote->setWordWrap(true);
  // An empty note is hidden, not just blank, so it takes up no space below the picker.
  keyNote->setVisible(!picker->note().isEmpty());

  auto* modes = new QWidget(form_);
  auto* modesLayout = new QVBoxLayout(modes);
  modesLayout->setContentsMargins(0, 0, 0, 0);
  modesLayout->setSpacing(4);
  modesLayout->addWidget(labelled(text::kTriggerModes, "hand.tap", style::kAccent, modes));
  QLabel* help = style::makeText("", TextStyle::caption, Foreground::tertiary, modes);
  help->setObjectName("parlavoTriggerModes");
  modesLayout->addWidget(help);
  // Looks the label up anew on each call, since the key can change both through the picker and in
  // the desktop's settings. The lambda is copied into the connections below, which is why it
  // captures the help label by value.
  auto showKey = [this, help] {
    help->setText(QString(text::kTriggerModesHelp).replace("Fn", TriggerKeyPicker::label(platform_.keys)));
  };
  showKey();
  connect(picker, &TriggerKeyPicker::noteChanged, keyNote, [keyNote](const QString& note) {
    keyNote->setText(note);
    keyNote->setVisible(!note.isEmpty());
  });
  // The desktop's shortcut may get other keys in the desktop's settings.
  connect(&permissions_, &PermissionManager::mechanismsChanged, picker, [picker, showKey] {
    // The picker catches up before the help text is written, so both show the same key.
    picker->refresh();
    showKey();
  });
  connect(picker, &TriggerKeyPicker::triggerKeyChosen, this, [this, showKey](int key) {
    // The signal goes out first, so that directly connected listeners have acted on the new key
    // before its label is read again.
    emit triggerKeyChosen(key);
    showKey();
  });

  // Putting the picker row and its note into one box makes them a single row for section(), with
  // no hairline between them.
  auto* shortcutBox = new QWidget(form_);
  auto* shortcutLayout = new QVBoxLayout(shortcutBox);
  shortcutLayout->setContentsMargins(0, 0, 0, 0);
  shortcutLayout->setSpacing(4);
  shortcutLayout->addWidget(shortcut);
  shortcutLayout->addWidget(keyNote);
  return section(text::kInput, {shortcutBox, modes}, form_);
}

QWidget* SettingsView::transcriptionSection() {
  modelPicker_ = new QComboBox(form_);
  modelPicker_->setObjectName("parlavoModelPicker");
  // The label is for display only; selectModel() and refreshModel() work with the item's data.
  // "Base (~142 MB)" carries "base".
  for (const auto& [label, value] : kModelChoices) modelPicker_->addItem(label, QString(value));
  // Only a choice the user makes loads a model; the picker following the service does not.
  connect(modelPicker_, &QComboBox::activated, this, &SettingsView::selectModel);
  QWidget* model = row(labelled(text::kModel, "cpu", style::kAccent, form_), {modelPicker_}, form_);

  precisionPicker_ = new QComboBox(form_);
  precisionPicker_->setObjectName("parlavoPrecisionPicker");
  // The enumerator is stored as an int, and both selectPrecision() and refreshModel() depend on
  // that form.
  for (const auto& [label, precision] : kPrecisionChoices) precisionPicker_->addItem(label, int(precision));
  connect(precisionPicker_, &QComboBox::activated, this, &SettingsView::selectPrecision);
  auto* precision = new QWidget(form_);
  auto* precisionLayout = new QVBoxLayout(precision);
  precisionLayout->setContentsMargins(0, 0, 0, 0);
  precisionLayout->setSpacing(4);
  precisionLayout->addWidget(
      row(labelled(text::kPrecision, "gauge", style::kAccent, precision), {precisionPicker_}, precision));
  QLabel* precisionHelp = style::makeText(text::kPrecisionHelp, TextStyle::caption, Foreground::tertiary, precision);
  precisionHelp->setWordWrap(true);
  precisionLayout->addWidget(precisionHelp);

  auto* status = new QWidget(form_);
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->setContentsMargins(0, 0, 0, 0);
  statusLayout->setSpacing(8);
  statusSymbol_ = new QLabel(status);
  // The fixed size keeps the row steady; the dot itself is drawn by refreshModel().
  statusSymbol_->setFixedSize(kSymbolSize, kSymbolSize);
  statusSymbol_->setAlignment(Qt::AlignCenter);
  statusLabel_ = style::makeText(text::kStatus, TextStyle::body, Foreground::primary, status);
  statusText_ = style::makeText("", TextStyle::body, Foreground::secondary, status);
  statusText_->setObjectName("parlavoModelStatus");
  statusText_->setWordWrap(true);
  statusText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  retry_ = style::makeBorderedButton(text::kRetry, ControlSize::small, status);
  // The load starts after the click has been handled, and not at all if the view is gone by then.
  connect(retry_, &QPushButton::clicked, this, [this] { runLater(this, [this] { transcription_.loadModel(); }); });
  statusLayout->addWidget(statusSymbol_);
  statusLayout->addWidget(statusLabel_);
  statusLayout->addStretch(1);
  // The text takes four shares of the spare width to the spacer's one, which leaves a long error
  // message room to wrap.
  statusLayout->addWidget(statusText_, 4);
  statusLayout->addWidget(retry_);
  return section(text::kTranscription, {model, precision, status}, form_);
}

QWidget* SettingsView::postProcessingSection() {
  removeFillerWords_ = new ToggleSwitch(form_);
  removeFillerWords_->setObjectName("parlavoRemoveFillerWords");
  // Set before the signal is connected, so showing the stored value does not write it back. A
  // missing key counts as on.
  removeFillerWords_->setChecked(preferences().value(kRemoveFillerWordsKey, true).toBool());
  connect(removeFillerWords_, &QCheckBox::toggled, this, &SettingsView::setRemoveFillerWords);
  return section(text::kPostProcessing,
                 {row(labelled(text::kRemoveFillerWords, "text.badge.minus", style::kAccent, form_),
                      {removeFillerWords_}, form_)},
                 form_);
}

QWidget* SettingsView::generalSection() {
  launchAtLogin_ = new ToggleSwitch(form_);
  launchAtLogin_->setObjectName("parlavoLaunchAtLogin");
  // The state comes from the login item itself and not from a preference. As above, it is set
  // before connecting; otherwise opening the settings with the switch on would register the item
  // again.
  launchAtLogin_->setChecked(platform_.loginItem->isEnabled());
  connect(launchAtLogin_, &QCheckBox::toggled, this, &SettingsView::setLaunchAtLogin);
  return section(
      text::kGeneral,
      {row(labelled(text::kLaunchAtLogin, "arrow.right.circle", style::kAccent, form_), {launchAtLogin_}, form_)},
      form_);
}

QWidget* SettingsView::permissionsSection() {
  // The check mark and the Grant button share a row, and refreshPermissions() shows exactly one of
  // them.
  microphoneGranted_ = makeSymbolLabel("checkmark.circle.fill", kSymbolSize, style::kGreen, form_);
  microphoneGrant_ = style::makeBorderedButton(text::kGrant, ControlSize::small, form_);
  microphoneGrant_->setObjectName("parlavoGrantMicrophone");
  // The row does not change here: it follows hasMicrophoneChanged, which the constructor ties to
  // refreshPermissions().
  connect(microphoneGrant_, &QPushButton::clicked, this,
          [this] { runLater(this, [this] { permissions_.requestMicrophone({}); }); });
  accessibilityGranted_ = makeSymbolLabel("checkmark.circle.fill", kSymbolSize, style::kGreen, form_);
  accessibilityGrant_ = style::makeBorderedButton(text::kGrant, ControlSize::small, form_);
  accessibilityGrant_->setObjectName("parlavoGrantAccessibility");
  connect(accessibilityGrant_, &QPushButton::clicked, this, [this] { permissions_.requestAccessibility(); });
  // How the session serves dictation, in the words of the tray tooltip.
  dictationKey_ = style::makeText("", TextStyle::caption, Foreground::secondary, form_);
  dictationKey_->setObjectName("parlavoDictationKeyMechanism");
  insertion_ = style::makeText("", TextStyle::caption, Foreground::secondary, form_);
  insertion_->setObjectName("parlavoInsertionMechanism");
  insertion_->setWordWrap(true);
  auto* mechanisms = new QWidget(form_);
  auto* mechanismsLayout = new QVBoxLayout(mechanisms);
  mechanismsLayout->setContentsMargins(0, 0, 0, 0);
  mechanismsLayout->setSpacing(2);
  mechanismsLayout->addWidget(dictationKey_);
  mechanismsLayout->addWidget(insertion_);
  connect(&permissions_, &PermissionManager::mechanismsChanged, this, [this] { refreshPermissions(); });
  return section(text::kPermissions,
                 {row(labelled(text::kMicrophone, "mic", style::kAccent, form_), {microphoneGranted_, microphoneGrant_},
                      form_),
                  row(labelled(text::kAccessibility, "hand.raised", style::kAccent, form_),
                      {accessibilityGranted_, accessibilityGrant_}, form_),
                  mechanisms},
                 form_);
}

QWidget* SettingsView::storageSection() {
  // Filled by refreshModel(), so the size is read again whenever the model's state changes.
  diskUsage_ = style::makeText("", TextStyle::body, Foreground::secondary, form_);
  diskUsage_->setObjectName("parlavoDiskUsage");
  QString folder = QString::fromStdString(transcription_.modelsDirectory().string());
  // Only the display is abbreviated, including the tool tip, which shows the "~" form. The button
  // below keeps the full path, since "~" means nothing to a file URL.
  auto* path = new MiddleElidedLabel(homeAbbreviated(folder), form_);
  path->setObjectName("parlavoModelsFolder");
  path->setFont(style::font(TextStyle::caption2));
  style::setTextColor(path, style::foreground(Foreground::tertiary));
  QPushButton* show = style::makeBorderedButton(text::kShowFolder, ControlSize::small, form_);
  connect(show, &QPushButton::clicked, this, [this, folder] { platform_.openFolder(folder); });
  auto* pathRow = new QWidget(form_);
  auto* pathLayout = new QHBoxLayout(pathRow);
  pathLayout->setContentsMargins(0, 0, 0, 0);
  pathLayout->setSpacing(8);
  // The path's size hint is ignored, so this stretch is what gives it the width the button leaves
  // over.
  pathLayout->addWidget(path, 1);
  pathLayout->addWidget(show);
  return section(text::kStorage,
                 {row(labelled(text::kModelData, "internaldrive", style::kAccent, form_), {diskUsage_}, form_), pathRow},
                 form_);
}

// Fixed texts only, so no pointer is kept and no refresh touches this section.
QWidget* SettingsView::aboutSection() {
  QWidget* name = row(style::makeText(text::kAppName, TextStyle::body, Foreground::primary, form_),
                      {style::makeText(text::kVersion, TextStyle::body, Foreground::secondary, form_)}, form_);
  return section(text::kAbout, {name, style::makeText(text::kAboutText, TextStyle::caption, Foreground::tertiary, form_)},
                 form_);
}

// isHidden() looks at the label's own flag, so the answer is right even while the window is not on
// screen; isVisible() would be false then.
QString SettingsView::saveError() const { return saveError_->isHidden() ? QString() : saveError_->text(); }

// An empty message clears the line, which is how each successful change removes an earlier error.
// A real one is scrolled into view, because the control that failed may be far down the form.
void SettingsView::showSaveError(const QString& message) {
  saveError_->setText(message);
  saveError_->setVisible(!message.isEmpty());
  if (!message.isEmpty()) scroll_->ensureWidgetVisible(saveError_);
}

// A model or precision the preferences cannot keep is not loaded: the pickers go back.
void SettingsView::changeModelChoice(const std::function<void()>& store) {
  try {
    store();
  } catch (const PreferenceWriteError& error) {
    showSaveError(error.what());
    // The service is expected to still hold the earlier choice, so refreshing from it is enough to
    // put the picker back.
    refreshModel();
    return;
  }
  showSaveError({});
  // Reached only when the choice was stored. The delay lets the combo box finish its own signal
  // before loading begins.
  runLater(this, [this] { transcription_.loadModel(); });
}

void SettingsView::selectModel(int index) {
  QString model = modelPicker_->itemData(index).toString();
  // The combo box reports a choice even when the user picks the entry already shown; returning
  // here avoids loading the same model again.
  if (model == transcription_.selectedModel()) return;
  // Capturing by reference works because changeModelChoice() runs the function before it returns.
  changeModelChoice([&] { transcription_.setSelectedModel(model); });
}

void SettingsView::selectPrecision(int index) {
  // Undoes the int cast made when the picker was filled.
  const auto precision = veltran::ComputePrecision(precisionPicker_->itemData(index).toInt());
  if (precision == transcription_.precision()) return;
  changeModelChoice([&] { transcription_.setPrecision(precision); });
}

void SettingsView::setRemoveFillerWords(bool on) {
  try {
    storePreference(kRemoveFillerWordsKey, on);
    showSaveError({});
  } catch (const PreferenceWriteError& error) {
    showSaveError(error.what());
    // Without the blocker, setChecked() would emit toggled and call this method again with the
    // opposite value, causing a second write and replacing or clearing the error just shown.
    QSignalBlocker quiet(removeFillerWords_);
    removeFillerWords_->setChecked(!on);
  }
}

// A failed change puts the switch back without another call to the login item.
void SettingsView::setLaunchAtLogin(bool enabled) {
  // Catches any std::exception, not just PreferenceWriteError, so each such failure of the login
  // item reaches both the log and the error line.
  try {
    if (enabled)
      platform_.loginItem->registerItem();
    else
      platform_.loginItem->unregisterItem();
    showSaveError({});
  } catch (const std::exception& error) {
    qWarning().noquote() << "Launch at login could not be changed:" << error.what();
    showSaveError(error.what());
    QSignalBlocker quiet(launchAtLogin_);
    launchAtLogin_->setChecked(!enabled);
  }
}

// Runs at construction, on three service signals and after a failed save. Moving the pickers here
// emits no activated signal, so it cannot start a load.
void SettingsView::refreshModel() {
  QString model = transcription_.selectedModel();
  int index = modelPicker_->findData(model);
  if (index < 0) {
    // A model named in the preferences but not offered here is still shown as the one in use.
    modelPicker_->addItem(model, model);
    // The added entry is the last one: with the four built-in choices, an unlisted "custom" lands
    // at index 4. Its data equals its name, so the next refresh finds it and adds no duplicate.
    index = modelPicker_->count() - 1;
  }
  modelPicker_->setCurrentIndex(index);
  precisionPicker_->setCurrentIndex(precisionPicker_->findData(int(transcription_.precision())));

  const ModelState& state = transcription_.modelState();
  QColor color = modelStatusColor(state);
  statusSymbol_->setPixmap(QPixmap());
  // Drawn at twice the size for sharp edges on dense screens: 32 × 32 pixels at ratio 2 cover 16 ×
  // 16 units. The painter works in those units, so the dot is 16 - 6 = 10 wide with a margin of 3.
  QPixmap dot(kSymbolSize * 2, kSymbolSize * 2);
  dot.setDevicePixelRatio(2);
  // A new pixmap has undefined contents, so it must be cleared before the dot is drawn.
  dot.fill(Qt::transparent);
  {
    // The enclosing block ends the painter before the pixmap is handed to the label.
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(3, 3, kSymbolSize - 6, kSymbolSize - 6));
  }
  statusSymbol_->setPixmap(dot);
  style::setTextColor(statusLabel_, color);
  statusText_->setText(modelStatusText(state));
  // Retry calls loadModel() again and is offered only after a failure.
  retry_->setVisible(state.kind == ModelState::Kind::error);
  diskUsage_->setText(transcription_.modelsDiskUsage());
}

void SettingsView::refreshPermissions() {
  bool microphone = permissions_.hasMicrophone();
  microphoneGranted_->setVisible(microphone);
  microphoneGrant_->setVisible(!microphone);
  bool accessibility = permissions_.hasAccessibility();
  accessibilityGranted_->setVisible(accessibility);
  accessibilityGrant_->setVisible(!accessibility);

  // An empty key label hides both captions, the insertion one included, even though its text is
  // still filled in.
  const QString& key = permissions_.keyLabel();
  dictationKey_->setText(key.isEmpty() ? QString() : "Dictation key: " + key);
  dictationKey_->setVisible(!key.isEmpty());
  InsertionMechanism insertion = permissions_.mechanisms().insertion;
  QString insertionText = insertionLabel(insertion);
  // insertsAnyCharacter() is false for uinput typing and for none; ruling out none leaves uinput
  // typing, the only case that needs the warning.
  if (!insertsAnyCharacter(insertion) && insertion != InsertionMechanism::none) {
    insertionText += QStringLiteral("\n") + text::kAsciiOnly;
    // Appended to the same line as the warning. If "é" was skipped, the second line reads "Only
    // US-ASCII can be typed this way. Left out last time: é".
    if (!permissions_.skippedCharacters().isEmpty()) insertionText += QStringLiteral(" ") + text::kLeftOut + permissions_.skippedCharacters();
  }
  insertion_->setText(insertionText);
  insertion_->setVisible(!key.isEmpty());
}

}  // namespace parlavo
