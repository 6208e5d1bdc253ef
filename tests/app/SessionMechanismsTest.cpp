/*
 * Holds the choice of key, insertion and indicator mechanism against a table of desktop sessions.
 * Each row describes what a session offers and what should be chosen from it; a second table pins
 * the label of each insertion and whether it reaches every character. Nothing here touches a real
 * desktop, since the offers are plain values.
 */
#include "app/SessionMechanisms.h"

#include <gtest/gtest.h>

namespace parlavo {
namespace {

using Key = KeyMechanism;
using Insertion = InsertionMechanism;
using Indicator = IndicatorMechanism;

// The session text serves only to name the row in a failure message. Fields an offer leaves out
// keep their default values.
struct OfferCase {
  const char* session;
  SessionOffer offer;
  SessionMechanisms expected;
};

// This list and the next differ only in their data-control protocol, and both are expected to lead
// to pasting, so either protocol is enough. The third list has neither data-control nor a virtual
// keyboard nor a layer shell.
const std::vector<std::string> kSway = {"wl_seat", kWlrDataControl, kVirtualKeyboard, kLayerShell};
const std::vector<std::string> kKdePlasma = {"wl_seat", kExtDataControl, kVirtualKeyboard, kLayerShell};
const std::vector<std::string> kGnome = {"wl_seat", "xdg_wm_base"};

// The rows fix the order of preference. A shortcut portal comes before evdev, and X11 keys count
// only outside Wayland. On Wayland, pasting with data-control and a virtual keyboard comes first,
// then typing through the virtual keyboard, then RemoteDesktop, then uinput. The indicator takes
// the layer shell, else an X11 window, else it stays hidden.
const OfferCase kCases[] = {
    {"sway with a shortcut portal", {.wayland = true, .globals = kSway, .globalShortcutsPortal = true},
     {Key::desktopShortcut, Insertion::dataControlPaste, Indicator::layerShell}},
    {"sway without portals, keyboards readable", {.wayland = true, .globals = kSway, .evdevReadable = true},
     {Key::evdev, Insertion::dataControlPaste, Indicator::layerShell}},
    {"KDE: the standard data-control", {.wayland = true, .globals = kKdePlasma, .globalShortcutsPortal = true, .remoteDesktopPortal = true},
     {Key::desktopShortcut, Insertion::dataControlPaste, Indicator::layerShell}},
    {"a virtual keyboard without data-control", {.wayland = true, .globals = {kVirtualKeyboard}, .remoteDesktopPortal = true},
     {Key::none, Insertion::virtualKeyboardTyping, Indicator::hidden}},
    {"GNOME 48: both portals, through XWayland", {.wayland = true, .globals = kGnome, .globalShortcutsPortal = true, .remoteDesktopPortal = true, .qtOnX11 = true},
     {Key::desktopShortcut, Insertion::remoteDesktopTyping, Indicator::x11Window}},
    {"older GNOME: RemoteDesktop only, in the input group", {.wayland = true, .globals = kGnome, .remoteDesktopPortal = true, .evdevReadable = true, .uinputWritable = true},
     {Key::evdev, Insertion::remoteDesktopTyping, Indicator::hidden}},
    {"no portal, no data-control: uinput", {.wayland = true, .globals = kGnome, .evdevReadable = true, .uinputWritable = true},
     {Key::evdev, Insertion::uinputTyping, Indicator::hidden}},
    {"Wayland with nothing granted", {.wayland = true, .globals = kGnome, .x11Keys = true, .qtOnX11 = true},
     {Key::none, Insertion::none, Indicator::x11Window}},
    {"X11", {.globals = {}, .x11Keys = true, .qtOnX11 = true}, {Key::x11, Insertion::x11Paste, Indicator::x11Window}},
    {"X11 in the input group", {.globals = {}, .evdevReadable = true, .uinputWritable = true, .x11Keys = true, .qtOnX11 = true},
     {Key::evdev, Insertion::x11Paste, Indicator::x11Window}},
    {"X11 without XTest or uinput", {.globals = {}, .evdevReadable = true, .qtOnX11 = true}, {Key::evdev, Insertion::none, Indicator::x11Window}},
};

TEST(SessionMechanismsTest, ChoosesTheMostCapableMechanismTheSessionOffers) {
  // Binds the three fields by position, so a field added to the struct has to be added here as
  // well.
  for (const auto& [session, offer, expected] : kCases) {
    SessionMechanisms chosen = chooseMechanisms(offer);
    EXPECT_EQ(chosen.key, expected.key) << session;
    EXPECT_EQ(chosen.insertion, expected.insertion) << session;
    EXPECT_EQ(chosen.indicator, expected.indicator) << session;
  }
}

TEST(SessionMechanismsTest, NamesEachInsertionAndWhetherItReachesEveryCharacter) {
  // Both ways of pasting share one label, because the user sees the same thing happen. The flag is
  // false for uinput, which types US-ASCII only, and for none, which inserts nothing.
  const std::tuple<Insertion, const char*, bool> expected[] = {
      {Insertion::dataControlPaste, "Pasting: clipboard", true},
      {Insertion::virtualKeyboardTyping, "Typing: virtual keyboard", true},
      {Insertion::remoteDesktopTyping, "Typing: desktop portal", true},
      {Insertion::x11Paste, "Pasting: clipboard", true},
      {Insertion::uinputTyping, "Typing: uinput (US-ASCII only)", false},
      {Insertion::none, "Pasting: not possible in this session", false},
  };
  for (const auto& [insertion, label, anyCharacter] : expected) {
    EXPECT_EQ(insertionLabel(insertion), label);
    EXPECT_EQ(insertsAnyCharacter(insertion), anyCharacter) << label;
  }
}

}  // namespace
}  // namespace parlavo
