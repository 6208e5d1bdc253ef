#include "app/TextInserter.h"

#include <QDebug>

namespace parlavo {

TextInserter::TextInserter()
    : TextInserter(std::make_unique<SystemClipboard>(), makeKeyInjector(), MainThreadScheduler::shared()) {}

TextInserter::TextInserter(std::unique_ptr<Clipboard> clipboard, std::unique_ptr<KeyboardOutput> keyboard,
                           std::shared_ptr<Scheduler> scheduler)
    : clipboard_(std::move(clipboard)), keyboard_(std::move(keyboard)), scheduler_(std::move(scheduler)) {}

void TextInserter::insertText(const QString& text) {
  if (!keyboard_) {
    qWarning().noquote() << "Cannot insert the dictated text (" << text.size()
                         << "characters): this session offers no way to paste or type";
    return;
  }
  if (!clipboard_) {
    typeText(text);
    return;
  }
  // While a restoration is pending the clipboard holds our own earlier text, not the user's.
  bool ownTextOnClipboard = pendingContents_.has_value();
  ClipboardContents saved = ownTextOnClipboard ? std::move(*pendingContents_) : clipboard_->save();
  pendingRestoration_.reset();
  pendingContents_.reset();
  if (!clipboard_->putText(text)) {
    qInfo() << "The session did not let Parlavo set the clipboard; typing the text instead";
    if (ownTextOnClipboard) clipboard_->restore(saved);
    typeText(text);
    return;
  }
  keyboard_->paste();
  pendingContents_ = std::move(saved);
  pendingRestoration_ = scheduler_->schedule(kRestoreDelay, [this] {
    auto done = std::move(pendingRestoration_);
    clipboard_->restore(*pendingContents_);
    pendingContents_.reset();
  });
}

void TextInserter::typeText(const QString& text) {
  QString skipped = keyboard_->type(text);
  if (skipped.isEmpty()) return;
  qWarning().noquote() << "Could not type" << skipped.size() << "character(s) without a key on this keyboard (typing"
                       << "through uinput reaches only US-ASCII); left out:" << skipped;
  if (onCharactersSkipped) onCharactersSkipped(skipped);
}

}  // namespace parlavo
