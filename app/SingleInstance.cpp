/*
 * Lets a second start hand over to the running one through a local socket. A start first tries to
 * connect; if that works it sends a request and returns true, otherwise it becomes the server
 * itself and calls onRaise when such a request arrives.
 */
#include "app/SingleInstance.h"

#include <QDebug>
#include <QLocalSocket>
#include <QStandardPaths>

namespace parlavo {
namespace {

// Applies to connecting and to writing separately, so a start can wait up to about two seconds in
// total.
constexpr int kConnectTimeoutMs = 1000;
constexpr const char kRaiseRequest[] = "settings\n";

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent),
      socketPath_(socketPath.isEmpty()
                      ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/parlavo.socket"
                      : std::move(socketPath)) {}

bool SingleInstance::forwardToRunningInstance(std::function<void()> onRaise) {
  QLocalSocket probe;
  probe.connectToServer(socketPath_);
  if (probe.waitForConnected(kConnectTimeoutMs)) {
    probe.write(kRaiseRequest);
    probe.waitForBytesWritten(kConnectTimeoutMs);
    probe.disconnectFromServer();
    return true;
  }
  // Nobody answers: a socket file left by a process that died is in the way.
  QLocalServer::removeServer(socketPath_);
  // The access option takes effect only if it is set before listen().
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socketPath_)) {
    qWarning().noquote() << "Cannot listen on" << socketPath_ << "(" << server_.errorString()
                         << "); a second start of Parlavo will not find this one";
    // Also false: this start goes on, but without a server.
    return false;
  }
  onRaise_ = std::move(onRaise);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting clients, so the loop empties the queue.
    while (QLocalSocket* client = server_.nextPendingConnection()) {
      connect(client, &QLocalSocket::readyRead, client, [this, client] {
        if (client->readAll().startsWith("settings") && onRaise_) onRaise_();
        client->disconnectFromServer();
      });
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    }
  });
  return false;
}

}  // namespace parlavo
