/*
 * Delivers text by pasting it through the clipboard, or by typing it when the clipboard is absent
 * or refuses the text. Each paste leaves a delayed job behind, and while that job is pending new
 * texts queue up. With texts A and B 0.05 s apart, A is pasted at 0 s, B at 0.15 s, and the saved
 * contents return at 0.30 s.
 */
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
  if (pendingRestoration_) {
    queued_.push_back(text);
    return;
  }
  pasteText(text, clipboard_->save(), false);
}

void TextInserter::pasteText(const QString& text, ClipboardContents saved, bool clipboardHoldsOurText) {
  if (!clipboard_->putText(text)) {
    qInfo() << "The session did not let Parlavo set the clipboard; typing the text instead";
    // After an earlier paste the clipboard still holds that text; on a first paste nothing has
    // been replaced yet.
    if (clipboardHoldsOurText) clipboard_->restore(saved);
    typeText(text);
    return;
  }
  keyboard_->paste();
  // Must be set whenever a job is pending, as finishPaste() dereferences it unchecked.
  pendingContents_ = std::move(saved);
  pendingRestoration_ = scheduler_->schedule(kRestoreDelay, [this] { finishPaste(); });
}

void TextInserter::finishPaste() {
  // Keeps the running job alive until this method returns, although pasteText() may store a new
  // one in the member.
  auto done = std::move(pendingRestoration_);
  ClipboardContents saved = std::move(*pendingContents_);
  pendingContents_.reset();
  if (!queued_.empty()) {
    QString next = std::move(queued_.front());
    queued_.pop_front();
    pasteText(next, std::move(saved), true);
    return;
  }
  clipboard_->restore(saved);
}

void TextInserter::typeText(const QString& text) {
  QString skipped = keyboard_->type(text);
  if (skipped.isEmpty()) return;
  qWarning().noquote() << "Could not type" << skipped.size() << "character(s) without a key on this keyboard (typing"
                       << "through uinput reaches only US-ASCII); left out:" << skipped;
  if (onCharactersSkipped) onCharactersSkipped(skipped);
}

}  // namespace parlavo
