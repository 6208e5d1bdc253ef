#pragma once
// SingleInstance keeps Parlavo to one process per user session. The first process to take an exclusive
// lock (flock) on a file beside the socket, in the user's runtime folder ($XDG_RUNTIME_DIR, private to
// the user), is the one that runs: it listens on a local socket there. A later process finds the lock
// taken, connects, asks the running one to show its settings, and should exit. The lock, not the
// socket, decides: two processes starting at once cannot both win, and a socket left behind by a crashed
// process is simply replaced. Main thread only.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace parlavo {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `socketPath` empty: parlavo.socket in the user's runtime folder. The lock file is the socket's path
  // with ".lock" appended.
  explicit SingleInstance(QString socketPath = {}, QObject* parent = nullptr);
  // Releases the lock (closing its file).
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when another process holds the lock: it has been asked to raise its settings (when it answers
  // within a few seconds). Otherwise this process holds the lock from now on, listens, and calls
  // `onRaise` whenever a later process starts.
  bool forwardToRunningInstance(std::function<void()> onRaise);
  const QString& socketPath() const { return socketPath_; }
  QString lockPath() const { return socketPath_ + ".lock"; }

 private:
  // Takes the lock without waiting; false when another process holds it. A lock file that cannot be
  // opened counts as taken by nobody (the socket alone then keeps instances apart, as far as it can).
  bool takeLock();
  // Asks the running process to raise its settings, waiting for its socket while it is still starting.
  void raiseRunningInstance();
  void listen(std::function<void()> onRaise);

  QString socketPath_;
  int lockFile_ = -1;
  QLocalServer server_;
  std::function<void()> onRaise_;
};

}  // namespace parlavo
