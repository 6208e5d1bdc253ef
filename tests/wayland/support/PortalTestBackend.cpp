/*
 * Plays the desktop's side of the GlobalShortcuts and RemoteDesktop portals, so tests can run the
 * real xdg-desktop-portal without a desktop or user dialogs. The constructor claims a bus name,
 * describes it in a temporary portal file and starts the front-end, whose calls then arrive in
 * handleMessage. That method grants what is asked and keeps the shortcut session, the counters and
 * the typed keysyms for the tests. Signals go the other way through pressShortcut and
 * changeTrigger, which need the session path stored when the app bound its shortcut. Calls are
 * answered from the test's own event loop, so a test must process events while it waits.
 */
#include "wayland/support/PortalTestBackend.h"

#include "app/DesktopPortal.h"
#include "app/EventLoop.h"
#include "app/GlobalShortcutsPortal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <csignal>
#include <fstream>

namespace parlavo::test {
namespace {

constexpr auto kBackendName = "org.freedesktop.impl.portal.desktop.parlavotest";
constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kShortcuts = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr auto kRemoteDesktop = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr uint kKeyboard = 1;
// Services the front-end starts through the bus and that outlive it.
const char* const kStartedServices[] = {"org.freedesktop.portal.Documents", "org.freedesktop.impl.portal.PermissionStore"};

// The leading 0 is the portal response code for success, followed by the results. Methods without
// results, such as NotifyKeyboardKeysym, use a bare createReply() instead.
QDBusMessage reply(const QDBusMessage& call, const QVariantMap& results = {}) {
  return call.createReply(QVariantList{uint(0), results});
}

}  // namespace

PortalTestBackend::PortalTestBackend(bool withGlobalShortcuts)
    : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "parlavo-test-backend")),
      withGlobalShortcuts_(withGlobalShortcuts) {
  // QtDBus can marshal a custom type only once it is registered, so this precedes the first
  // message that carries DesktopShortcuts.
  registerDesktopShortcutTypes();
  // Name and object are in place before the front-end starts, because it reads this backend's
  // properties while it comes up.
  if (!bus_.isConnected() || !bus_.registerService(kBackendName) ||
      !bus_.registerVirtualObject(kPath, this, QDBusConnection::SubPath)) {
    failure_ = "could not own the backend's name on the session bus";
    return;
  }
  // UseIn matches the XDG_CURRENT_DESKTOP given below, which is how the front-end picks this
  // backend. Without global shortcuts, Interfaces lists RemoteDesktop alone.
  std::ofstream(folder_.path() / "parlavotest.portal")
      << "[portal]\nDBusName=" << kBackendName << "\nInterfaces="
      << (withGlobalShortcuts ? "org.freedesktop.impl.portal.GlobalShortcuts;" : "") << kRemoteDesktop
      << ";\nUseIn=sway\n";
  frontEnd_ = testsupport::startProgram({"env", "XDG_CURRENT_DESKTOP=sway", "XDG_DESKTOP_PORTAL_DIR=" + folder_.path().string(),
                                         "/usr/libexec/xdg-desktop-portal", "--replace"});
  running_ = processEventsUntil([] { return portal::offers("org.freedesktop.portal.RemoteDesktop"); }, 10000);
  if (!running_) failure_ = "xdg-desktop-portal did not come up with the test backend";
}

PortalTestBackend::~PortalTestBackend() {
  // The front-end goes first, while the backend it talks to still exists; the bus connection stays
  // open until the started services' process ids have been asked for.
  if (frontEnd_ > 0) testsupport::stopProgram(frontEnd_);
  QDBusConnectionInterface* bus = bus_.interface();
  for (const char* service : kStartedServices) {
    QDBusReply<uint> pid = bus->servicePid(service);
    if (pid.isValid()) ::kill(pid_t(pid.value()), SIGTERM);
  }
  bus_.unregisterObject(kPath, QDBusConnection::UnregisterTree);
  bus_.unregisterService(kBackendName);
  QDBusConnection::disconnectFromBus("parlavo-test-backend");
}

QString PortalTestBackend::introspect(const QString&) const { return {}; }

// Returning false leaves the call unhandled, and QtDBus then answers it with an error.
bool PortalTestBackend::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  const QString member = message.member();
  const QVariantList arguments = message.arguments();
  if (message.interface() == "org.freedesktop.DBus.Properties") {
    QString interface = arguments.value(0).toString();
    QVariantMap properties{{"version", uint(interface == kRemoteDesktop ? 2 : 1)}};
    if (interface == kRemoteDesktop) properties.insert("AvailableDeviceTypes", kKeyboard);
    if (member == "GetAll") connection.send(message.createReply(QVariant::fromValue(properties)));
    else connection.send(message.createReply(QVariant::fromValue(QDBusVariant(properties.value(arguments.value(1).toString())))));
    return true;
  }
  if (message.interface() == kShortcuts && withGlobalShortcuts_) {
    if (member == "CreateSession") {
      connection.send(reply(message, {{"session_handle", arguments.value(1).value<QDBusObjectPath>().path()}}));
    } else if (member == "BindShortcuts" || member == "ListShortcuts") {
      // Only real bindings count; listing returns the same shortcut but leaves the counter alone.
      if (member == "BindShortcuts") ++bindings_;
      shortcutSession_ = arguments.value(1).value<QDBusObjectPath>().path();
      DesktopShortcuts bound{{GlobalShortcutsPortal::kShortcutId,
                              {{"description", GlobalShortcutsPortal::kDescription}, {"trigger_description", kTrigger}}}};
      connection.send(reply(message, {{"shortcuts", QVariant::fromValue(bound)}}));
    } else {
      return false;
    }
    return true;
  }
  if (message.interface() == kRemoteDesktop) {
    if (member == "CreateSession") {
      connection.send(reply(message, {{"session_handle", arguments.value(1).value<QDBusObjectPath>().path()}}));
    } else if (member == "SelectDevices") {
      connection.send(reply(message));
    } else if (member == "Start") {
      ++starts_;
      connection.send(reply(message, {{"devices", kKeyboard}}));
    } else if (member == "NotifyKeyboardKeysym") {
      // State 1 is a press and 0 a release, so a typed é (press and release of 0xe9) is recorded
      // once.
      if (arguments.value(3).toUInt() == 1) {
        keysyms_.push_back(uint32_t(arguments.value(2).toInt()));
        if (onKeysym) onKeysym(keysyms_.back());
      }
      connection.send(message.createReply());
    } else {
      return false;
    }
    return true;
  }
  if (message.interface() == "org.freedesktop.impl.portal.Session" && member == "Close") {
    connection.send(message.createReply());
    return true;
  }
  return false;
}

// Answers false before a shortcut session exists. True means only that the signal was queued, so
// callers still have to wait for its effect.
bool PortalTestBackend::pressShortcut(bool down) {
  if (shortcutSession_.isEmpty()) return false;
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, down ? "Activated" : "Deactivated");
  // The timestamp must be a qulonglong: a plain 0 would be sent as a 32-bit integer and change the
  // signal's signature.
  signal << QVariant::fromValue(QDBusObjectPath(shortcutSession_)) << QString(GlobalShortcutsPortal::kShortcutId)
         << qulonglong(0) << QVariantMap{};
  return bus_.send(signal);
}

void PortalTestBackend::changeTrigger(const QString& trigger) {
  DesktopShortcuts changed{{GlobalShortcutsPortal::kShortcutId, {{"trigger_description", trigger}}}};
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, "ShortcutsChanged");
  signal << QVariant::fromValue(QDBusObjectPath(shortcutSession_)) << QVariant::fromValue(changed);
  bus_.send(signal);
}

}  // namespace parlavo::test
