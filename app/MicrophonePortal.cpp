/*
 * Asks the desktop portal over D-Bus for the microphone and turns the outcome into one optional
 * bool. When the bus or the portal service is absent, ask() answers none at once; otherwise it
 * creates an object that subscribes to the request's Response signal and then sends AccessDevice.
 * A Response or a failed call ends in finish(), which answers and schedules the object's deletion.
 */
#include "app/MicrophonePortal.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRandomGenerator>

namespace parlavo {
namespace {

constexpr auto kService = "org.freedesktop.portal.Desktop";
constexpr auto kObjectPath = "/org/freedesktop/portal/desktop";
constexpr auto kDeviceInterface = "org.freedesktop.portal.Device";
constexpr auto kRequestInterface = "org.freedesktop.portal.Request";
constexpr auto kConnectionName = "parlavo-portal";
constexpr uint kResponseGranted = 0;

// A connection of our own, so a session bus that appears later (or in tests) is found on the next try.
QDBusConnection portalBus() {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName);
  // Qt keeps connections by name, so a failed one has to be removed or the next try would get the
  // same dead connection back.
  if (!bus.isConnected()) QDBusConnection::disconnectFromBus(kConnectionName);
  return bus;
}

}  // namespace

void MicrophonePortal::ask(Answer answer) {
  QDBusConnection bus = portalBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kService)) {
    answer(std::nullopt);
    return;
  }
  (new MicrophonePortal(bus, std::move(answer)))->send();
}

MicrophonePortal::MicrophonePortal(QDBusConnection bus, Answer answer) : bus_(bus), answer_(std::move(answer)) {}

void MicrophonePortal::send() {
  // The portal names the request object after our unique bus name and this token; listening before
  // the call means a quick answer is not missed.
  QString token = QStringLiteral("parlavo%1").arg(QRandomGenerator::global()->generate());
  // A unique name such as ":1.42" becomes "1_42", which gives a path like
  // /org/freedesktop/portal/desktop/request/1_42/parlavo7.
  QString sender = bus_.baseService().mid(1).replace('.', '_');
  listen(QStringLiteral("%1/request/%2/%3").arg(kObjectPath, sender, token));

  QDBusMessage call = QDBusMessage::createMethodCall(kService, kObjectPath, kDeviceInterface, "AccessDevice");
  call << uint(QCoreApplication::applicationPid()) << QStringList{"microphone"}
       << QVariantMap{{"handle_token", token}};
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    QDBusPendingReply<QDBusObjectPath> reply = *call;
    call->deleteLater();
    // Only an error ends the request here; a successful reply just names the request object, and
    // the decision comes through Response.
    if (reply.isError()) finish(std::nullopt);
    else if (reply.value().path() != requestPath_) listen(reply.value().path());  // an older portal's path
  });
}

void MicrophonePortal::listen(const QString& requestPath) {
  // Dropping the old subscription keeps a single path listened on, the one finish() disconnects.
  if (!requestPath_.isEmpty())
    bus_.disconnect(kService, requestPath_, kRequestInterface, "Response", this, SLOT(onResponse(uint, QVariantMap)));
  requestPath_ = requestPath;
  bus_.connect(kService, requestPath_, kRequestInterface, "Response", this, SLOT(onResponse(uint, QVariantMap)));
}

void MicrophonePortal::onResponse(uint response, const QVariantMap&) { finish(response == kResponseGranted); }

void MicrophonePortal::finish(std::optional<bool> granted) {
  // Deletion is deferred, so a second outcome can still arrive; the first one wins.
  if (finished_) return;
  finished_ = true;
  bus_.disconnect(kService, requestPath_, kRequestInterface, "Response", this, SLOT(onResponse(uint, QVariantMap)));
  answer_(granted);
  deleteLater();
}

}  // namespace parlavo
