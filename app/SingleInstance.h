#pragma once
// SingleInstance keeps Parlavo to one process per user session through a local socket in the user's
// runtime folder ($XDG_RUNTIME_DIR, private to the user). The first process listens; a later one
// connects, asks the first to show its settings, and should exit. Main thread only.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace parlavo {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `socketPath` empty: parlavo.socket in the user's runtime folder.
  explicit SingleInstance(QString socketPath = {}, QObject* parent = nullptr);

  // True when another process already listens: it has been asked to raise its settings. Otherwise this
  // process starts listening (replacing a socket left behind by a crashed one) and calls `onRaise`
  // whenever a later process starts.
  bool forwardToRunningInstance(std::function<void()> onRaise);
  const QString& socketPath() const { return socketPath_; }

 private:
  QString socketPath_;
  QLocalServer server_;
  std::function<void()> onRaise_;
};

}  // namespace parlavo
