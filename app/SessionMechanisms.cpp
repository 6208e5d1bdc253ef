/*
 * Works in three steps: probeSession() gathers facts about the running session, chooseMechanisms()
 * turns them into three independent choices, and the two make functions build the objects for
 * them. Choosing touches nothing outside its argument, so it can be run on a made-up SessionOffer.
 * The make functions rely on that choice: those that need Wayland dereference the shared
 * connection without a check. The label functions word the same choices for display.
 */
#include "app/SessionMechanisms.h"

#include "app/DataControlClipboard.h"
#include "app/GlobalShortcutsPortal.h"
#include "app/IndicatorPanel.h"
#include "app/KeyInjector.h"
#include "app/KeySource.h"
#include "app/PermissionManager.h"
#include "app/RemoteDesktopKeyboard.h"
#include "app/TextInserter.h"
#include "app/VirtualKeyboard.h"
#include "app/WaylandConnection.h"

#include <QDebug>
#include <QGuiApplication>

#include <algorithm>

namespace parlavo {

bool SessionOffer::advertises(const std::string& interface) const {
  return std::find(globals.begin(), globals.end(), interface) != globals.end();
}

// A choice that no branch makes keeps its default, none or hidden. For example, a Wayland session
// with the shortcuts portal, a virtual keyboard and layer-shell but no data-control gives
// desktopShortcut, virtualKeyboardTyping and layerShell.
SessionMechanisms chooseMechanisms(const SessionOffer& offer) {
  SessionMechanisms chosen;
  if (offer.globalShortcutsPortal) chosen.key = KeyMechanism::desktopShortcut;
  else if (offer.evdevReadable) chosen.key = KeyMechanism::evdev;
  else if (!offer.wayland && offer.x11Keys) chosen.key = KeyMechanism::x11;

  bool dataControl = offer.advertises(kExtDataControl) || offer.advertises(kWlrDataControl);
  bool virtualKeyboard = offer.advertises(kVirtualKeyboard);
  if (!offer.wayland) {
    // Pasting needs only something to press Ctrl+V with, so either uinput or XTest will do. The
    // portal and the compositor's globals play no part here.
    if (offer.uinputWritable || offer.x11Keys) chosen.insertion = InsertionMechanism::x11Paste;
  } else if (dataControl && virtualKeyboard) {
    // Both halves are needed: data-control fills the clipboard and the virtual keyboard presses
    // the shortcut. Data-control alone falls through to the portal or uinput.
    chosen.insertion = InsertionMechanism::dataControlPaste;
  } else if (virtualKeyboard) {
    chosen.insertion = InsertionMechanism::virtualKeyboardTyping;
  } else if (offer.remoteDesktopPortal) {
    chosen.insertion = InsertionMechanism::remoteDesktopTyping;
  } else if (offer.uinputWritable) {
    chosen.insertion = InsertionMechanism::uinputTyping;
  }

  // The second test asks how Qt draws, not which session runs, so a process on XWayland without
  // layer-shell still gets an X11 window, while one drawing natively on Wayland stays hidden.
  if (offer.wayland && offer.advertises(kLayerShell)) chosen.indicator = IndicatorMechanism::layerShell;
  else if (offer.qtOnX11) chosen.indicator = IndicatorMechanism::x11Window;
  return chosen;
}

SessionOffer probeSession() {
  SessionOffer offer;
  offer.wayland = PermissionManager::isWaylandSession();
  // Without a connection the list stays empty, so no Wayland interface counts as advertised.
  if (WaylandConnection* connection = WaylandConnection::shared()) offer.globals = connection->interfaces();
  offer.globalShortcutsPortal = GlobalShortcutsPortal::available();
  offer.remoteDesktopPortal = RemoteDesktopKeyboard::available();
  offer.evdevReadable = EvdevKeySource::available();
  offer.uinputWritable = UinputKeyInjector::available();
  offer.qtOnX11 = QGuiApplication::platformName() == "xcb";
  // Needs the two fields set above. On XWayland qtOnX11 is true but wayland is too, so this stays
  // false and the X11 probes are not run.
  offer.x11Keys = !offer.wayland && offer.qtOnX11 && X11KeySource::available() && XTestKeyInjector::available();
  return offer;
}

QString insertionLabel(InsertionMechanism insertion) {
  switch (insertion) {
    case InsertionMechanism::dataControlPaste:
    case InsertionMechanism::x11Paste: return QStringLiteral("Pasting: clipboard");
    case InsertionMechanism::virtualKeyboardTyping: return QStringLiteral("Typing: virtual keyboard");
    case InsertionMechanism::remoteDesktopTyping: return QStringLiteral("Typing: desktop portal");
    case InsertionMechanism::uinputTyping: return QStringLiteral("Typing: uinput (US-ASCII only)");
    case InsertionMechanism::none: return QStringLiteral("Pasting: not possible in this session");
  }
  return {};
}

QString indicatorLabel(IndicatorMechanism indicator) {
  switch (indicator) {
    case IndicatorMechanism::layerShell: return QStringLiteral("layer-shell overlay");
    case IndicatorMechanism::x11Window: return QStringLiteral("X11 window");
    case IndicatorMechanism::hidden: return QStringLiteral("hidden (the compositor cannot show it without taking focus)");
  }
  return {};
}

// A mechanism that types leaves the clipboard null. The Wayland cases need a live shared
// connection, which holds for a choice based on probeSession(), since globals are filled only from
// one.
std::unique_ptr<TextInserter> makeTextInserter(InsertionMechanism insertion) {
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<KeyboardOutput> keyboard;
  WaylandConnection* wayland = WaylandConnection::shared();
  switch (insertion) {
    case InsertionMechanism::dataControlPaste:
      clipboard = DataControlClipboard::create(*wayland);
      keyboard = VirtualKeyboard::create(*wayland);
      break;
    case InsertionMechanism::virtualKeyboardTyping: keyboard = VirtualKeyboard::create(*wayland); break;
    // Construction starts the consent request and yields an object at once, so a later refusal
    // shows in its state and not in the null check below.
    case InsertionMechanism::remoteDesktopTyping: keyboard = std::make_unique<RemoteDesktopKeyboard>(); break;
    case InsertionMechanism::x11Paste:
      clipboard = std::make_unique<SystemClipboard>();
      keyboard = makeKeyInjector();
      break;
    case InsertionMechanism::uinputTyping: keyboard = UinputKeyInjector::open(); break;
    case InsertionMechanism::none: break;
  }
  if (!keyboard && insertion != InsertionMechanism::none)
    qWarning().noquote() << "Could not set up" << insertionLabel(insertion) << "- dictated text cannot be inserted";
  return std::make_unique<TextInserter>(std::move(clipboard), std::move(keyboard), MainThreadScheduler::shared());
}

std::unique_ptr<IndicatorPanel> makeIndicatorPanel(IndicatorMechanism indicator) {
  switch (indicator) {
    case IndicatorMechanism::layerShell: {
      auto overlay = LayerShellOverlay::create(*WaylandConnection::shared());
      if (overlay) return std::make_unique<IndicatorPanel>(std::move(overlay));
      // An overlay that could not be created is handled like the hidden mechanism.
      return std::make_unique<IndicatorPanel>(nullptr);
    }
    case IndicatorMechanism::x11Window: return std::make_unique<IndicatorPanel>();
    case IndicatorMechanism::hidden: return std::make_unique<IndicatorPanel>(nullptr);
  }
  return nullptr;
}

// False for none as well, so a caller that means only uinput typing must rule out none itself, as
// SettingsView::refreshPermissions() does.
bool insertsAnyCharacter(InsertionMechanism insertion) {
  return insertion != InsertionMechanism::uinputTyping && insertion != InsertionMechanism::none;
}

}  // namespace parlavo
