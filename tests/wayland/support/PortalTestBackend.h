#pragma once
// PortalTestBackend stands in for a desktop's portal backend: it owns
// org.freedesktop.impl.portal.desktop.parlavotest on the session bus and implements GlobalShortcuts and
// RemoteDesktop, and it runs the real portal front-end (xdg-desktop-portal) in front of it, configured
// to use it for sway. Clients talk to the front-end as on a real desktop. The test presses and releases
// the shortcut, and sees the keysyms the RemoteDesktop session sent. It stops the front-end and the
// services the front-end started (the document portal, the permission store) when it goes. Main
// thread; its D-Bus calls arrive while the event loop runs.

#include "support/TestProcess.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace parlavo::test {

class PortalTestBackend final : public QDBusVirtualObject {
 public:
  static constexpr const char* kTrigger = "Ctrl+Alt+D";

  // `withGlobalShortcuts` false leaves that interface out, as on a desktop without it.
  explicit PortalTestBackend(bool withGlobalShortcuts = true);
  ~PortalTestBackend() override;

  // The front-end is on the bus and offers the interfaces.
  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }

  // The dictation shortcut goes down (Activated) or up (Deactivated); false while nothing is bound.
  bool pressShortcut(bool down);
  bool shortcutBound() const { return !shortcutSession_.isEmpty(); }
  // How many times the shortcut was bound.
  int bindings() const { return bindings_; }
  // Announces new keys for the bound shortcut, as after a change in the desktop's settings.
  void changeTrigger(const QString& trigger);
  // Keysyms pressed through NotifyKeyboardKeysym, in order (releases are not listed).
  const std::vector<uint32_t>& keysyms() const { return keysyms_; }
  // Called with each keysym pressed.
  std::function<void(uint32_t keysym)> onKeysym;
  // How many RemoteDesktop sessions started.
  int remoteDesktopStarts() const { return starts_; }

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  QDBusConnection bus_;
  testsupport::TemporaryFolder folder_{"parlavo-portal"};
  pid_t frontEnd_ = -1;
  bool running_ = false;
  bool withGlobalShortcuts_;
  std::string failure_;
  QString shortcutSession_;
  std::vector<uint32_t> keysyms_;
  int starts_ = 0;
  int bindings_ = 0;
};

}  // namespace parlavo::test
