/*
 * Elects the one running process with a file lock, then uses a local socket to carry a later
 * start's request to it. forwardToRunningInstance tries the lock first: the loser connects, sends
 * one short message and returns true, while the winner starts listening and returns false. The
 * descriptor kept in lockFile_ is the claim itself, so it stays open until the destructor.
 * Incoming requests reach onRaise_ through the server's signals, which need a running event loop.
 */
#include "app/SingleInstance.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parlavo {
namespace {

constexpr int kConnectTimeoutMs = 1000;
// How long a later process waits for the lock holder's socket: the holder listens right after it takes
// the lock, so this only covers a start that is still under way.
constexpr int kListenWaitMs = 5000;
constexpr int kRetryMs = 50;
// Must keep starting with "settings", the prefix the handler in listen() checks for.
constexpr const char kRaiseRequest[] = "settings\n";

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent),
      socketPath_(socketPath.isEmpty()
                      ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/parlavo.socket"
                      : std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (lockFile_ >= 0) ::close(lockFile_);
}

bool SingleInstance::forwardToRunningInstance(std::function<void()> onRaise) {
  if (!takeLock()) {
    raiseRunningInstance();
    return true;
  }
  listen(std::move(onRaise));
  return false;
}

bool SingleInstance::takeLock() {
  const QByteArray path = lockPath().toLocal8Bit();
  // O_CLOEXEC keeps the descriptor out of programs this process launches; an inherited copy would
  // hold the lock after this process has ended.
  lockFile_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFile_ < 0) {
    qWarning().noquote() << "Cannot open" << lockPath() << "(" << std::strerror(errno)
                         << "); two Parlavo processes starting at once may both run";
    return true;
  }
  // LOCK_NB makes a held lock fail at once instead of blocking the start. The kernel drops the
  // lock when its holder dies, so a leftover lock file does no harm.
  if (::flock(lockFile_, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(lockFile_);
  lockFile_ = -1;
  return false;
}

void SingleInstance::raiseRunningInstance() {
  QDeadlineTimer deadline(kListenWaitMs);
  QLocalSocket probe;
  for (;;) {
    probe.connectToServer(socketPath_);
    if (probe.waitForConnected(kConnectTimeoutMs)) break;
    // Checked only after a failed attempt, so at least one is made. An attempt begun just before
    // the 5000 ms run out may add up to 1000 ms.
    if (deadline.hasExpired()) {
      qWarning().noquote() << "Parlavo is already running (" << lockPath() << "is locked) but does not answer on"
                           << socketPath_;
      return;
    }
    QThread::msleep(kRetryMs);
  }
  probe.write(kRaiseRequest);
  // The write is only buffered, and the probe is destroyed on return, so the bytes are pushed out
  // here.
  probe.waitForBytesWritten(kConnectTimeoutMs);
  probe.disconnectFromServer();
}

void SingleInstance::listen(std::function<void()> onRaise) {
  // Holding the lock, this process owns the socket's name: a file there is left by one that died.
  QLocalServer::removeServer(socketPath_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socketPath_)) {
    qWarning().noquote() << "Cannot listen on" << socketPath_ << "(" << server_.errorString()
                         << "); a second start of Parlavo will not find this one";
    return;
  }
  onRaise_ = std::move(onRaise);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* client = server_.nextPendingConnection()) {
      connect(client, &QLocalSocket::readyRead, client, [this, client] {
        if (client->readAll().startsWith("settings") && onRaise_) onRaise_();
        client->disconnectFromServer();
      });
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    }
  });
}

}  // namespace parlavo
