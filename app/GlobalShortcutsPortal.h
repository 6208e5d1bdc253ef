#pragma once
// GlobalShortcutsPortal is the dictation key as a desktop shortcut, through the desktop portal's
// GlobalShortcuts interface: one session, for the life of the app, in which one shortcut, "Dictate", is
// bound once (the desktop may ask the user which keys to use, in its own dialog). The desktop reports
// the shortcut's press as activated and its release as deactivated. GlobalShortcutsKeySource turns those
// into key events of the trigger kDesktopShortcutKey, so that the gesture machine handles them like a
// key. Main thread only.

#include "app/KeySource.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QList>
#include <QVariantMap>
#include <QObject>
#include <QString>

namespace parlavo {

// One entry of the portal's shortcut lists (D-Bus a(sa{sv})): its id and its properties
// ("description", "preferred_trigger", "trigger_description").
struct DesktopShortcut {
  QString id;
  QVariantMap properties;
};
using DesktopShortcuts = QList<DesktopShortcut>;
QDBusArgument& operator<<(QDBusArgument& argument, const DesktopShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, DesktopShortcut& shortcut);
// Makes the shortcut lists known to Qt's D-Bus types; idempotent.
void registerDesktopShortcutTypes();

// The key code the desktop shortcut's presses carry: beyond every Linux key code.
inline constexpr int kDesktopShortcutKey = KEY_MAX + 1;

class GlobalShortcutsPortal : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kShortcutId = "dictate";
  static constexpr const char* kDescription = "Dictate";
  // What the app asks the desktop for, in the shortcut notation of the XDG shortcuts format.
  static constexpr const char* kPreferredTrigger = "CTRL+ALT+d";

  // True when the session bus has a desktop portal offering GlobalShortcuts.
  static bool available();
  // The one session of this process, created (and bound) on first use.
  static GlobalShortcutsPortal& shared();

  enum class State { binding, bound, failed };
  State state() const { return state_; }
  // The keys the desktop reports for the shortcut ("Ctrl+Alt+D"); empty until bound, or when the user
  // gave it none.
  const QString& trigger() const { return trigger_; }
  // Why binding failed.
  const QString& failure() const { return failure_; }

 signals:
  void activated();
  void deactivated();
  // The binding finished, failed, or the user changed the keys in the desktop's settings.
  void changed();

 private slots:
  void onActivated(const QDBusMessage& message);
  void onDeactivated(const QDBusMessage& message);
  void onShortcutsChanged(const QDBusMessage& message);

 private:
  GlobalShortcutsPortal();
  void createSession();
  void bindShortcut();
  void fail(const QString& why);
  bool isOurs(const QDBusMessage& message) const;
  // Takes the trigger of our shortcut from a shortcuts list (a(sa{sv})).
  void readTrigger(const QVariant& shortcuts);

  State state_ = State::binding;
  QString session_;
  QString trigger_;
  QString failure_;
};

class GlobalShortcutsKeySource final : public KeySource {
 public:
  ~GlobalShortcutsKeySource() override { stop(); }
  bool start(Sink sink) override;
  void stop() override;
  int defaultTriggerKey() const override { return kDesktopShortcutKey; }
  bool userChoosesKey() const override { return false; }
  // "desktop shortcut (Ctrl+Alt+D)".
  QString triggerDescription(int key) const override;

 private:
  std::vector<QMetaObject::Connection> connections_;
};

// "desktop shortcut (Ctrl+Alt+D)"; "desktop shortcut (not set)" without keys.
QString desktopShortcutLabel(const QString& trigger);

}  // namespace parlavo

Q_DECLARE_METATYPE(parlavo::DesktopShortcut)
