#pragma once
// SessionMechanisms decides, from what the desktop session offers, how Parlavo hears the dictation key,
// how it puts text into the focused window and how it shows the indicator, and names each choice in
// the words the tray tooltip, the settings and the log use. The choice is a pure function of a
// SessionOffer; probeSession() reads the offer of the running session (the Wayland globals, the portal
// interfaces on the session bus, the input devices). Main thread only.

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace parlavo {

struct SessionOffer {
  bool wayland = false;               // a Wayland session, even for a process on XWayland
  std::vector<std::string> globals;   // the interfaces the compositor advertises
  bool globalShortcutsPortal = false;
  bool remoteDesktopPortal = false;
  bool evdevReadable = false;         // a keyboard event device can be read
  bool uinputWritable = false;
  bool x11Keys = false;               // an X display with XInput 2 and XTest (outside Wayland: the session's own)
  bool qtOnX11 = false;               // Qt draws the app's windows through X11 (XWayland in a Wayland session)

  bool advertises(const std::string& interface) const;
};

enum class KeyMechanism { desktopShortcut, evdev, x11, none };
enum class InsertionMechanism {
  dataControlPaste,       // data-control clipboard, Ctrl+V from the app's virtual keyboard
  virtualKeyboardTyping,  // every character typed by the virtual keyboard's own keymap
  remoteDesktopTyping,    // keysyms through the RemoteDesktop portal
  x11Paste,               // the X11 clipboard, Ctrl+V through uinput or XTest
  uinputTyping,           // US-ASCII only, key by key
  none,
};
enum class IndicatorMechanism { layerShell, x11Window, hidden };

struct SessionMechanisms {
  KeyMechanism key = KeyMechanism::none;
  InsertionMechanism insertion = InsertionMechanism::none;
  IndicatorMechanism indicator = IndicatorMechanism::hidden;
  bool operator==(const SessionMechanisms&) const = default;
};

// In order of preference: the key through the GlobalShortcuts portal, evdev, X11 (never in a Wayland
// session, where X11 sees keys only for its own windows); text through data-control plus the virtual
// keyboard, the virtual keyboard alone, the RemoteDesktop portal, then uinput (in X11, the clipboard
// with uinput or XTest); the indicator on a layer-shell overlay, else an X11 window that takes no focus,
// else not at all.
SessionMechanisms chooseMechanisms(const SessionOffer& offer);

// The offer of the running session.
SessionOffer probeSession();

// "Pasting: clipboard", "Typing: virtual keyboard", "Typing: desktop portal", "Typing: uinput (US-ASCII
// only)", "Pasting: not possible in this session".
QString insertionLabel(InsertionMechanism insertion);
// "layer-shell overlay", "X11 window", "hidden (the compositor cannot show it without taking focus)".
QString indicatorLabel(IndicatorMechanism indicator);
// True when every character can be put into the window (not so for uinput typing).
bool insertsAnyCharacter(InsertionMechanism insertion);

class TextInserter;
class IndicatorPanel;

// The text inserter of `insertion`: its clipboard and keyboard made on the session's own connection.
// One that cannot be made (the compositor refused a virtual keyboard) gives an inserter that logs
// each text it could not insert.
std::unique_ptr<TextInserter> makeTextInserter(InsertionMechanism insertion);
// The indicator's panel for `indicator`.
std::unique_ptr<IndicatorPanel> makeIndicatorPanel(IndicatorMechanism indicator);

// The Wayland interfaces the mechanisms use.
inline constexpr const char* kWlrDataControl = "zwlr_data_control_manager_v1";
inline constexpr const char* kExtDataControl = "ext_data_control_manager_v1";
inline constexpr const char* kVirtualKeyboard = "zwp_virtual_keyboard_manager_v1";
inline constexpr const char* kLayerShell = "zwlr_layer_shell_v1";

}  // namespace parlavo
