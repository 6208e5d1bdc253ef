#include "app/TriggerKeyPicker.h"

#include "app/GlobalShortcutsPortal.h"
#include "app/InterfaceStyle.h"
#include "app/Preferences.h"

namespace parlavo {
namespace {

const char* const kListeningText = "Press a key...";
const char* const kListeningNote = "Press the key to dictate with, or Esc to keep the current one.";
const char* const kNoKeyboardNote = "Parlavo cannot read the keyboard yet: grant keyboard access first.";
const char* const kDesktopNote = "Your desktop handles this shortcut: change its keys in the desktop's keyboard settings.";
const char* const kSuperNote = "Super also opens the launcher on most desktops; choose another key if that gets in the way.";

bool isSuper(int keyCode) { return keyCode == KEY_LEFTMETA || keyCode == KEY_RIGHTMETA; }

}  // namespace

TriggerKeyPicker::TriggerKeyPicker(Platform platform, QWidget* parent)
    : QPushButton(parent), platform_(std::move(platform)) {
  setObjectName("parlavoTriggerKey");
  setCursor(Qt::PointingHandCursor);
  setToolTip("Click, then press the key to dictate with");
  QColor fill = style::foreground(style::Foreground::primary);
  // A tenth of the text colour's opacity; HexArgb below carries the alpha into the style sheet.
  fill.setAlphaF(0.1f);
  setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 6px;"
                               " padding: 4px 8px; font-size: 13px; }")
                    .arg(style::foreground(style::Foreground::secondary).name(QColor::HexArgb),
                         fill.name(QColor::HexArgb)));
  connect(this, &QPushButton::clicked, this, [this] {
    if (!isListening()) startListening();
  });
  refresh();
}

TriggerKeyPicker::~TriggerKeyPicker() {
  if (source_) source_->stop();
}

QString TriggerKeyPicker::label(const Platform& platform) {
  QString shortcut = platform.desktopShortcut ? platform.desktopShortcut() : QString();
  return shortcut.isEmpty() ? keyLabel(platform.currentKey()) : shortcut;
}

void TriggerKeyPicker::refresh() {
  if (isListening()) return;
  QString shortcut = platform_.desktopShortcut ? platform_.desktopShortcut() : QString();
  setEnabled(shortcut.isEmpty());
  if (!shortcut.isEmpty()) {
    setText(desktopShortcutLabel(shortcut));
    setNote(kDesktopNote);
    return;
  }
  int key = platform_.currentKey();
  setText(keyLabel(key));
  setNote(isSuper(key) ? kSuperNote : "");
}

void TriggerKeyPicker::startListening() {
  // The source stays local until it has started. An empty factory, a null source or a failed start
  // therefore leaves the picker idle, and the next click tries again.
  std::unique_ptr<KeySource> source = platform_.makeKeySource ? platform_.makeKeySource() : nullptr;
  // The choice is applied outside the source's own callback, which must not stop or delete it.
  bool started = source && source->start([this](const KeyEvent& event) {
    // Releases don't count, so letting go of a key already held at the click chooses nothing.
    if (!event.pressed) return;
    std::optional<int> chosen;
    if (event.code != KEY_ESC) chosen = event.code;
    // An empty `chosen` means cancel. With this object as context, Qt drops the call if the picker
    // is destroyed first.
    QMetaObject::invokeMethod(this, [this, chosen] { finishListening(chosen); }, Qt::QueuedConnection);
  });
  if (!started) {
    setNote(kNoKeyboardNote);
    return;
  }
  source_ = std::move(source);
  setText(kListeningText);
  setNote(kListeningNote);
}

void TriggerKeyPicker::finishListening(std::optional<int> chosen) {
  if (!source_) return;  // a second key pressed before the first was applied
  source_->stop();
  source_.reset();
  if (chosen) {
    try {
      storePreference("triggerKey", keyName(*chosen));
    } catch (const PreferenceWriteError& error) {
      refresh();
      setNote(error.what());  // the key in use stays
      return;
    }
  }
  // The host applies the key first, so that the cap shows the key in use.
  if (chosen) emit triggerKeyChosen(*chosen);
  refresh();
}

void TriggerKeyPicker::setNote(QString note) {
  // Repeated refreshes with an unchanged note emit nothing.
  if (note == note_) return;
  note_ = std::move(note);
  emit noteChanged(note_);
}

}  // namespace parlavo
