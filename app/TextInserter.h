#pragma once
// TextInserter puts a finished transcription into the focused application: it saves every format of
// the clipboard, puts the text there, posts Ctrl+V and puts the saved formats back 0.15 s later (an
// empty clipboard is left empty). Where the session refuses the clipboard to a background application,
// it types the text through the key injector instead. It owns its clipboard and injector; pending
// restorations are cancelled if it is destroyed. Main thread only.

#include "app/Clipboard.h"
#include "app/KeyInjector.h"
#include "app/Scheduler.h"

#include <list>
#include <memory>

namespace parlavo {

class TextInserter {
 public:
  static constexpr double kRestoreDelay = 0.15;  // seconds between the paste and the restoration

  TextInserter();  // the system clipboard, the uinput or XTest keyboard, Qt timers
  TextInserter(std::unique_ptr<Clipboard> clipboard, std::unique_ptr<KeyInjector> injector,
               std::shared_ptr<Scheduler> scheduler);
  TextInserter(const TextInserter&) = delete;
  TextInserter& operator=(const TextInserter&) = delete;

  // Returns once the paste (or the typing) is posted; the restoration follows on the main thread.
  // Never fails; problems are logged.
  void insertText(const QString& text);

 private:
  void simulatePaste();
  void typeText(const QString& text);
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<KeyInjector> injector_;
  std::shared_ptr<Scheduler> scheduler_;
  std::list<std::unique_ptr<DelayedJob>> pendingRestorations_;
};

}  // namespace parlavo
