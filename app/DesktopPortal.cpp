/*
 * Sends a portal method call over a named session bus connection and turns its two-stage reply
 * into one callback. A request first subscribes to Response at the path it predicts, then sends
 * the call asynchronously, and moves the subscription if the portal returns another path. An error
 * reply and a Response signal both end in finish(), which answers and schedules the object's
 * deletion.
 */
#include "app/DesktopPortal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QRandomGenerator>

namespace parlavo::portal {
namespace {

constexpr auto kRequestInterface = "org.freedesktop.portal.Request";
constexpr auto kConnectionName = "parlavo-portal";

}  // namespace

// Qt keeps connections by name, so repeated calls share one open connection. A failed one is
// removed from that registry, since otherwise the next call would get the same dead connection
// back.
QDBusConnection bus() {
  QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName);
  if (!connection.isConnected()) QDBusConnection::disconnectFromBus(kConnectionName);
  return connection;
}

bool offers(const QString& interface) {
  QDBusConnection connection = bus();
  if (!connection.isConnected() || !connection.interface()->isServiceRegistered(kService)) return false;
  // The portal exports an interface only where a backend implements it; its version property says so.
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kObjectPath, "org.freedesktop.DBus.Properties", "Get");
  get << interface << QStringLiteral("version");
  // Blocks the caller for up to 5 seconds; a timeout or an unknown interface comes back as an
  // error message and so counts as not offered.
  QDBusMessage reply = connection.call(get, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

QString token() { return QStringLiteral("parlavo%1").arg(QRandomGenerator::global()->generate()); }

void PortalRequest::call(const QString& interface, const QString& method, QVariantList arguments, Answer answer) {
  QDBusConnection connection = bus();
  if (!connection.isConnected()) {
    answer(kResponseFailed, {{"error", QStringLiteral("no session bus")}});
    return;
  }
  (new PortalRequest(connection, std::move(answer)))->send(interface, method, std::move(arguments));
}

PortalRequest::PortalRequest(QDBusConnection bus, Answer answer) : bus_(bus), answer_(std::move(answer)) {}

void PortalRequest::send(const QString& interface, const QString& method, QVariantList arguments) {
  // The portal names the request object after our unique bus name and the token; listening before the
  // call means a quick answer is not missed.
  QString handleToken = token();
  // The options map is taken off the end, given the token and put back in the same place; without
  // arguments it becomes the only one.
  QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
  options.insert("handle_token", handleToken);
  arguments.append(options);
  // The unique name :1.42 becomes 1_42, so with the token parlavo7 the path ends in
  // /request/1_42/parlavo7.
  QString sender = bus_.baseService().mid(1).replace('.', '_');
  listen(QStringLiteral("%1/request/%2/%3").arg(kObjectPath, sender, handleToken));

  QDBusMessage message = QDBusMessage::createMethodCall(kService, kObjectPath, interface, method);
  message.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    QDBusPendingReply<QDBusObjectPath> reply = *call;
    call->deleteLater();
    // A reply with the predicted path needs no action: the answer is still to come through
    // Response.
    if (reply.isError()) finish(kResponseFailed, {{"error", reply.error().message()}});
    else if (reply.value().path() != requestPath_) listen(reply.value().path());  // an older portal's path
  });
}

void PortalRequest::listen(const QString& requestPath) {
  if (!requestPath_.isEmpty())
    bus_.disconnect(kService, requestPath_, kRequestInterface, "Response", this, SLOT(onResponse(uint, QVariantMap)));
  requestPath_ = requestPath;
  bus_.connect(kService, requestPath_, kRequestInterface, "Response", this, SLOT(onResponse(uint, QVariantMap)));
}

void PortalRequest::onResponse(uint response, const QVariantMap& results) { finish(response, results); }

// The flag is set before the callback runs, so a second outcome arriving meanwhile is dropped.
// Deletion is deferred because this runs inside the object's own slot or its watcher's handler.
void PortalRequest::finish(uint response, const QVariantMap& results) {
  if (finished_) return;
  finished_ = true;
  bus_.disconnect(kService, requestPath_, kRequestInterface, "Response", this, SLOT(onResponse(uint, QVariantMap)));
  answer_(response, results);
  deleteLater();
}

}  // namespace parlavo::portal
