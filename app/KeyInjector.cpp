/*
 * Builds key event sequences for pasting and typing and posts them through a uinput virtual
 * keyboard or the XTest extension. KeyInjector::paste and type compose the sequence and hand it to
 * the virtual sendKeys, which each backend implements. Events carry Linux key codes throughout;
 * the X11 code converts to and from X keycodes at its edge. makeKeyInjector picks the backend, and
 * each injector owns its device or display connection until it is destroyed.
 */
#include "app/KeyInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <optional>
#include <string_view>

namespace parlavo {
namespace {

// X servers using evdev codes number keys 8 higher: KEY_V is 47, its X keycode 55.
constexpr int kX11KeycodeOffset = 8;
constexpr const char* kUinputPath = "/dev/uinput";

struct KeyPosition {
  int code;
  bool shift;
};

// US layout: rows of unshifted characters with their shifted twins and the key code of the first.
struct LayoutRun {
  // Both strings must have the same length, since one index serves both, and the keys of a run
  // must have consecutive codes.
  std::string_view plain;
  std::string_view shifted;
  int firstCode;
};
constexpr LayoutRun kUsLayout[] = {
    {"1234567890-=", "!@#$%^&*()_+", KEY_1},
    {"qwertyuiop[]", "QWERTYUIOP{}", KEY_Q},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", KEY_A},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", KEY_BACKSLASH},
};

// For 'R' the match is index 3 of the shifted second run, giving KEY_Q + 3, which is KEY_R, with
// shift.
std::optional<KeyPosition> usKeyFor(char16_t c) {
  if (c == ' ') return KeyPosition{KEY_SPACE, false};
  if (c == '\n') return KeyPosition{KEY_ENTER, false};
  if (c == '\t') return KeyPosition{KEY_TAB, false};
  for (const auto& run : kUsLayout) {
    for (std::size_t i = 0; i < run.plain.size(); ++i) {
      if (c == static_cast<unsigned char>(run.plain[i])) return KeyPosition{run.firstCode + int(i), false};
      if (c == static_cast<unsigned char>(run.shifted[i])) return KeyPosition{run.firstCode + int(i), true};
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- key sequences ----

std::vector<KeyEvent> pasteKeystrokes(int vKey, const std::vector<int>& heldModifiers) {
  std::vector<KeyEvent> events;
  // A held Left Ctrl is released here too and then pressed afresh by the sequence below.
  for (int key : heldModifiers) events.push_back({key, false});
  events.insert(events.end(), {{KEY_LEFTCTRL, true}, {vKey, true}, {vKey, false}, {KEY_LEFTCTRL, false}});
  return events;
}

std::vector<KeyEvent> typingKeystrokes(const QString& text, QString* skipped) {
  std::vector<KeyEvent> events;
  // This walks UTF-16 units. Both halves of a surrogate pair lack a key and are appended one after
  // the other, so the character arrives whole in `skipped`.
  for (QChar c : text) {
    auto key = usKeyFor(c.unicode());
    if (!key) {
      if (skipped) skipped->append(c);
      continue;
    }
    if (key->shift) events.push_back({KEY_LEFTSHIFT, true});
    events.push_back({key->code, true});
    events.push_back({key->code, false});
    if (key->shift) events.push_back({KEY_LEFTSHIFT, false});
  }
  return events;
}

uint32_t keysymForCharacter(char32_t character) {
  // Newline and tab have to be handled before the control-character test below, which would turn
  // them away.
  if (character == U'\n') return kKeysymReturn;
  if (character == U'\t') return kKeysymTab;
  if (character < 0x20 || (character >= 0x7f && character < 0xa0) || character > 0x10ffff) return 0;
  if (character < 0x100) return character;
  // The euro sign, U+20AC, becomes 0x010020AC, while é, U+00E9, has already returned as 0xE9.
  return 0x01000000u | character;
}

std::vector<uint32_t> keysymsForText(const QString& text, QString& skipped) {
  std::vector<uint32_t> keysyms;
  // Works on whole code points, so a character outside the basic plane gives one keysym, not two.
  for (char32_t character : text.toUcs4()) {
    if (uint32_t keysym = keysymForCharacter(character)) keysyms.push_back(keysym);
    else skipped += QString::fromUcs4(&character, 1);
  }
  return keysyms;
}

// Shortcuts follow the character, not the position: on a Dvorak layout v sits on KEY_DOT, and
// posting KEY_V there would give Ctrl+K.
void KeyInjector::paste() { sendKeys(pasteKeystrokes(keyForKeysym(kKeysymV, KEY_V), heldModifiers())); }

QString KeyInjector::type(const QString& text) {
  QString skipped;
  sendKeys(typingKeystrokes(text, &skipped));
  return skipped;
}

// ---- uinput ----

bool UinputKeyInjector::available() { return ::access(kUinputPath, W_OK) == 0; }

std::unique_ptr<UinputKeyInjector> UinputKeyInjector::open() {
  // Only a probe for access. In managed mode libevdev opens the device node itself, so this
  // descriptor is closed again.
  int fd = ::open(kUinputPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ::close(fd);
  libevdev* device = libevdev_new();
  libevdev_set_name(device, "Parlavo virtual keyboard");
  libevdev_enable_event_type(device, EV_KEY);
  // Codes must be enabled before the device is created, because the kernel drops events for codes
  // a device has not declared.
  for (unsigned code = KEY_ESC; code < BTN_MISC; ++code) libevdev_enable_event_code(device, EV_KEY, code, nullptr);
  libevdev_uinput* uinput = nullptr;
  if (libevdev_uinput_create_from_device(device, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput) != 0) {
    libevdev_free(device);
    return nullptr;
  }
  // The injector takes over both pointers. The constructor is private, which rules out
  // std::make_unique.
  return std::unique_ptr<UinputKeyInjector>(new UinputKeyInjector(device, uinput));
}

UinputKeyInjector::~UinputKeyInjector() {
  // In managed mode this also closes the descriptor that libevdev opened.
  libevdev_uinput_destroy(uinput_);
  libevdev_free(device_);
}

void UinputKeyInjector::sendKeys(const std::vector<KeyEvent>& events) {
  for (const auto& event : events) {
    libevdev_uinput_write_event(uinput_, EV_KEY, event.code, event.pressed ? 1 : 0);
    // A report after each event puts every key change in a frame of its own, so readers see Ctrl
    // go down before V.
    libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
  }
}

// ---- XTest ----

namespace {

constexpr int kModifierKeys[] = {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL,
                                 KEY_LEFTALT,   KEY_RIGHTALT,   KEY_LEFTMETA, KEY_RIGHTMETA};

int keyForKeysymOn(Display* display, unsigned long keysym, int usKey) {
  KeyCode code = XKeysymToKeycode(display, KeySym(keysym));
  // XKeysymToKeycode returns 0 when no key has the keysym. The comparison catches that and keeps
  // the converted code above zero.
  return code > kX11KeycodeOffset ? int(code) - kX11KeycodeOffset : usKey;
}

// The caller owns the returned display and has to close it.
Display* openDisplayWithXTest() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

}  // namespace

bool XTestKeyInjector::available() {
  Display* display = openDisplayWithXTest();
  if (display) XCloseDisplay(display);
  return display != nullptr;
}

std::unique_ptr<XTestKeyInjector> XTestKeyInjector::open() {
  Display* display = openDisplayWithXTest();
  if (!display) return nullptr;
  return std::unique_ptr<XTestKeyInjector>(new XTestKeyInjector(display));
}

XTestKeyInjector::~XTestKeyInjector() { XCloseDisplay(display_); }

void XTestKeyInjector::sendKeys(const std::vector<KeyEvent>& events) {
  // The last argument of XTestFakeKeyEvent is a delay; CurrentTime is 0, so each event is posted
  // without waiting.
  for (const auto& event : events)
    XTestFakeKeyEvent(display_, event.code + kX11KeycodeOffset, event.pressed ? True : False, CurrentTime);
  // Once the server has processed the fakes, the focused client has its key events queued.
  XSync(display_, False);
}

int XTestKeyInjector::keyForKeysym(unsigned long keysym, int usKey) const {
  return keyForKeysymOn(display_, keysym, usKey);
}

std::vector<int> XTestKeyInjector::heldModifiers() const {
  // One bit for each of the 256 keycodes. Left Shift is key 42, keycode 50, and so bit 2 of byte
  // 6.
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  std::vector<int> held;
  for (int key : kModifierKeys) {
    int code = key + kX11KeycodeOffset;
    if (keys[code / 8] & (1 << (code % 8))) held.push_back(key);
  }
  return held;
}

int UinputKeyInjector::keyForKeysym(unsigned long keysym, int usKey) const {
  // The connection is opened anew for each lookup, so a layout changed since the last paste is
  // taken into account.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return usKey;
  int key = keyForKeysymOn(display, keysym, usKey);
  XCloseDisplay(display);
  return key;
}

std::unique_ptr<KeyInjector> makeKeyInjector() {
  if (auto uinput = UinputKeyInjector::open()) return uinput;
  return XTestKeyInjector::open();
}

}  // namespace parlavo
