/*
 * Negotiates the shortcut with the desktop in a chain of asynchronous steps and passes its presses
 * and releases on. The first use of the shared portal object subscribes to the desktop's signals,
 * requests a session and, once that is granted, binds the shortcut; state_ moves from binding to
 * bound or failed. Presses and releases are matched against session_ and the shortcut id before
 * they are emitted. The key source merely connects its sink to those signals.
 */
#include "app/GlobalShortcutsPortal.h"

#include "app/DesktopPortal.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDebug>

namespace parlavo {
namespace {

constexpr auto kInterface = "org.freedesktop.portal.GlobalShortcuts";

}  // namespace

// Field order is the wire format: Qt also derives the D-Bus signature (sa{sv}) from what is
// written here, and the reading operator must follow the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const DesktopShortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DesktopShortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

void registerDesktopShortcutTypes() {
  qDBusRegisterMetaType<DesktopShortcut>();
  qDBusRegisterMetaType<DesktopShortcuts>();
}

bool GlobalShortcutsPortal::available() { return portal::offers(kInterface); }

GlobalShortcutsPortal& GlobalShortcutsPortal::shared() {
  // Lives as long as the process: the desktop ends the shortcut with the session.
  static GlobalShortcutsPortal* instance = new GlobalShortcutsPortal;
  return *instance;
}

// The signals are subscribed before the session is requested, so an early one is not missed.
// Without a session bus, createSession() fails before the constructor returns and changed() goes
// out with no listener connected yet, so callers have to look at state() as well.
GlobalShortcutsPortal::GlobalShortcutsPortal() {
  registerDesktopShortcutTypes();
  QDBusConnection bus = portal::bus();
  for (auto [signal, slot] : {std::pair{"Activated", SLOT(onActivated(QDBusMessage))},
                              std::pair{"Deactivated", SLOT(onDeactivated(QDBusMessage))},
                              std::pair{"ShortcutsChanged", SLOT(onShortcutsChanged(QDBusMessage))}})
    bus.connect(portal::kService, portal::kObjectPath, kInterface, signal, this, slot);
  createSession();
}

void GlobalShortcutsPortal::createSession() {
  portal::PortalRequest::call(kInterface, "CreateSession", {QVariantMap{{"session_handle_token", portal::token()}}},
                              [this](uint response, const QVariantMap& results) {
                                // A failed call carries the bus error under "error"; a response
                                // without that entry gets the default text.
                                if (response != portal::kResponseSuccess)
                                  return fail(results.value("error", "the desktop refused a shortcut session").toString());
                                session_ = results.value("session_handle").toString();
                                bindShortcut();
                              });
}

void GlobalShortcutsPortal::bindShortcut() {
  DesktopShortcuts shortcuts{{kShortcutId, {{"description", kDescription}, {"preferred_trigger", kPreferredTrigger}}}};
  // The trailing empty map is required: PortalRequest takes the last argument as the options and
  // adds its token there.
  QVariantList arguments{QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString(),
                         QVariantMap{}};
  portal::PortalRequest::call(kInterface, "BindShortcuts", arguments, [this](uint response, const QVariantMap& results) {
    if (response != portal::kResponseSuccess)
      return fail(results.value("error", "the shortcut was not accepted").toString());
    // State and trigger are both updated before changed() goes out, so a listener reads values
    // that belong together.
    state_ = State::bound;
    readTrigger(results.value("shortcuts"));
    qInfo().noquote() << "The desktop bound the dictation shortcut:" << desktopShortcutLabel(trigger_);
    emit changed();
  });
}

void GlobalShortcutsPortal::fail(const QString& why) {
  state_ = State::failed;
  failure_ = why;
  qWarning().noquote() << "The desktop shortcut for dictation is not available:" << why;
  emit changed();
}

// A list nested in the results can arrive still marshalled, as a QDBusArgument; the other branch
// takes one already converted. Our entry without a trigger description clears trigger_, while a
// list without our id leaves it unchanged.
void GlobalShortcutsPortal::readTrigger(const QVariant& shortcuts) {
  DesktopShortcuts list;
  if (shortcuts.canConvert<QDBusArgument>()) shortcuts.value<QDBusArgument>() >> list;
  else list = shortcuts.value<DesktopShortcuts>();
  for (const DesktopShortcut& shortcut : list)
    if (shortcut.id == kShortcutId) trigger_ = shortcut.properties.value("trigger_description").toString();
}

bool GlobalShortcutsPortal::isOurs(const QDBusMessage& message) const {
  const QVariantList arguments = message.arguments();
  // The size check guards the indexing; further arguments are ignored.
  return arguments.size() >= 2 && arguments[0].value<QDBusObjectPath>().path() == session_ &&
         arguments[1].toString() == kShortcutId;
}

void GlobalShortcutsPortal::onActivated(const QDBusMessage& message) {
  if (isOurs(message)) emit activated();
}

void GlobalShortcutsPortal::onDeactivated(const QDBusMessage& message) {
  if (isOurs(message)) emit deactivated();
}

void GlobalShortcutsPortal::onShortcutsChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (arguments.size() < 2 || arguments[0].value<QDBusObjectPath>().path() != session_) return;
  QString before = trigger_;
  readTrigger(arguments[1]);
  // A change that leaves our keys as they were is not announced.
  if (trigger_ == before) return;
  qInfo().noquote() << "The dictation shortcut changed in the desktop's settings:" << desktopShortcutLabel(trigger_);
  emit changed();
}

bool GlobalShortcutsKeySource::start(Sink sink) {
  // A restart drops the old connections first, or one press would reach both the old and the new
  // sink.
  stop();
  GlobalShortcutsPortal& portal = GlobalShortcutsPortal::shared();
  // Only a known failure is refused: a source started while binding is pending gets its events
  // once the desktop has bound the shortcut.
  if (portal.state() == GlobalShortcutsPortal::State::failed) return false;
  // The sink may stop this source; each event goes out through a copy.
  auto shared = std::make_shared<Sink>(std::move(sink));
  connections_.push_back(QObject::connect(&portal, &GlobalShortcutsPortal::activated, &portal,
                                          [shared] { (*shared)({kDesktopShortcutKey, true}); }));
  connections_.push_back(QObject::connect(&portal, &GlobalShortcutsPortal::deactivated, &portal,
                                          [shared] { (*shared)({kDesktopShortcutKey, false}); }));
  return true;
}

// The portal object is never deleted, so a connection left behind would keep the sink alive and go
// on calling it.
void GlobalShortcutsKeySource::stop() {
  for (const auto& connection : connections_) QObject::disconnect(connection);
  connections_.clear();
}

// The key argument plays no part, since there is one shortcut. A failed binding is not singled
// out: with no trigger it reads as "not set".
QString GlobalShortcutsKeySource::triggerDescription(int) const {
  const GlobalShortcutsPortal& portal = GlobalShortcutsPortal::shared();
  if (portal.state() == GlobalShortcutsPortal::State::binding) return QStringLiteral("desktop shortcut (being set up)");
  return desktopShortcutLabel(portal.trigger());
}

QString desktopShortcutLabel(const QString& trigger) {
  return QStringLiteral("desktop shortcut (%1)").arg(trigger.isEmpty() ? QStringLiteral("not set") : trigger);
}

}  // namespace parlavo
