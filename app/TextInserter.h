#pragma once
// TextInserter puts a finished transcription into the focused application: it saves every format of
// the clipboard, puts the text there, posts Ctrl+V and puts the saved formats back 0.15 s later (an
// empty clipboard is left empty). An insertion that comes while a restoration is pending waits for it:
// the earlier paste keeps its time to be read, and the later one pastes from the same saved formats, so
// the user's own clipboard is what comes back at the end. Without a clipboard it may use (or
// where the session refuses it), it types the text instead, and says which characters it could not
// type. It owns its clipboard and keyboard; a pending restoration is cancelled if it is destroyed.
// Main thread only.

#include "app/Clipboard.h"
#include "app/KeyInjector.h"
#include "app/Scheduler.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace parlavo {

class TextInserter {
 public:
  static constexpr double kRestoreDelay = 0.15;  // seconds between the paste and the restoration

  TextInserter();  // the X11 clipboard, the uinput or XTest keyboard, Qt timers
  // `clipboard` may be null: the text is then typed through `keyboard`. A null keyboard inserts nothing
  // (and logs it).
  TextInserter(std::unique_ptr<Clipboard> clipboard, std::unique_ptr<KeyboardOutput> keyboard,
               std::shared_ptr<Scheduler> scheduler);
  TextInserter(const TextInserter&) = delete;
  TextInserter& operator=(const TextInserter&) = delete;

  // Returns once the paste (or the typing) is posted, or queued behind a pending one; the restoration
  // follows on the main thread. Never fails; problems are logged.
  void insertText(const QString& text);

  // Called with the characters a typing keyboard could not type, whenever some were left out.
  std::function<void(const QString& skipped)> onCharactersSkipped;

 private:
  void pasteText(const QString& text, ClipboardContents saved, bool clipboardHoldsOurText);
  void finishPaste();
  void typeText(const QString& text);
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<KeyboardOutput> keyboard_;
  std::shared_ptr<Scheduler> scheduler_;
  // The user's contents while our text is on the clipboard, and the job that puts them back.
  std::optional<ClipboardContents> pendingContents_;
  std::unique_ptr<DelayedJob> pendingRestoration_;
  std::deque<QString> queued_;  // texts waiting for the pending restoration
};

}  // namespace parlavo
