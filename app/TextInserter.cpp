/*
 * Delivers text by borrowing the clipboard for a paste and handing the old contents back from a
 * delayed job. A refused clipboard leads to typed keystrokes instead, with no job scheduled.
 * Waiting jobs sit in a list owned by the object, so destroying it drops them.
 */
#include "app/TextInserter.h"

#include <QDebug>

namespace parlavo {
namespace {

// The action text completes the logged sentence, so it has to read well after "Cannot".
bool injectorUsable(const std::unique_ptr<KeyInjector>& injector, const char* action) {
  if (!injector)
    qWarning().noquote() << "Cannot" << action << "because neither /dev/uinput nor an X11 display with XTest is usable";
  return injector != nullptr;
}

}  // namespace

TextInserter::TextInserter()
    : TextInserter(std::make_unique<SystemClipboard>(), makeKeyInjector(), MainThreadScheduler::shared()) {}

TextInserter::TextInserter(std::unique_ptr<Clipboard> clipboard, std::unique_ptr<KeyInjector> injector,
                           std::shared_ptr<Scheduler> scheduler)
    : clipboard_(std::move(clipboard)), injector_(std::move(injector)), scheduler_(std::move(scheduler)) {}

void TextInserter::insertText(const QString& text) {
  // Saving has to come before putText(), which replaces what is there.
  ClipboardContents saved = clipboard_->save();
  if (!clipboard_->putText(text)) {
    qInfo() << "The session did not let Parlavo set the clipboard; typing the text instead";
    typeText(text);
    return;
  }
  simulatePaste();
  // The list entry is made first so the job can capture its position. List iterators survive other
  // insertions and removals, so overlapping calls each keep their own entry.
  auto slot = pendingRestorations_.emplace(pendingRestorations_.end());
  *slot = scheduler_->schedule(kRestoreDelay, [this, slot, saved = std::move(saved)] {
    clipboard_->restore(saved);
    pendingRestorations_.erase(slot);
  });
}

void TextInserter::simulatePaste() {
  if (!injectorUsable(injector_, "post the paste shortcut")) return;
  // V by its character, not its position: on layouts that move it (Dvorak) the V position is another
  // shortcut.
  injector_->sendKeys(pasteKeystrokes(injector_->keyForKeysym(kKeysymV, KEY_V), injector_->heldModifiers()));
}

void TextInserter::typeText(const QString& text) {
  if (!injectorUsable(injector_, "type the text")) return;
  QString skipped;
  // Characters without a key are gathered in skipped while the rest is still typed.
  injector_->sendKeys(typingKeystrokes(text, &skipped));
  if (!skipped.isEmpty())
    qWarning() << "Could not type characters without a key on the keyboard layout:" << skipped;
}

}  // namespace parlavo
