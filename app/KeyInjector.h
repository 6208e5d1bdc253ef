#pragma once
// A KeyboardOutput reaches the focused window as a keyboard does: the text inserter posts the paste
// shortcut through it, or types the text. A KeyInjector is one that posts key positions (Linux input key
// codes, not characters): a uinput virtual keyboard, or XTest on X11 where /dev/uinput cannot be
// opened; it types through the US layout. Also here: the key sequences such an injector posts (the
// paste shortcut, and typing a text) and the X keysym of a character. Main thread only.

#include "app/KeySource.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct libevdev;
struct libevdev_uinput;
typedef struct _XDisplay Display;

namespace parlavo {

class KeyboardOutput {
 public:
  virtual ~KeyboardOutput() = default;
  // Posts Ctrl+V to the focused window.
  virtual void paste() = 0;
  // Types `text` into the focused window. Returns the characters it could not type, in order; empty
  // when every one was sent.
  virtual QString type(const QString& text) = 0;
};

class KeyInjector : public KeyboardOutput {
 public:
  // Ctrl+V with V found by its character on the current layout, releasing held modifiers first.
  void paste() override;
  // Types on a US layout: only printable ASCII, newline and tab.
  QString type(const QString& text) override;
  // Posts the events in order and returns once the system has received them.
  virtual void sendKeys(const std::vector<KeyEvent>& events) = 0;
  // The key that produces `keysym` (an X keysym, such as 0x76 for v) on the session's current layout;
  // `usKey` when the layout cannot be read.
  virtual int keyForKeysym(unsigned long keysym, int usKey) const { return usKey; }
  // The modifier keys (Shift, Ctrl, Alt, Super) held right now, as far as this injector can release them.
  virtual std::vector<int> heldModifiers() const { return {}; }
};

class UinputKeyInjector final : public KeyInjector {
 public:
  // The virtual keyboard, or null when /dev/uinput cannot be opened for writing.
  static std::unique_ptr<UinputKeyInjector> open();
  ~UinputKeyInjector() override;
  UinputKeyInjector(const UinputKeyInjector&) = delete;
  UinputKeyInjector& operator=(const UinputKeyInjector&) = delete;
  void sendKeys(const std::vector<KeyEvent>& events) override;
  // Reads the layout from the X server where one is reachable (X11, or XWayland, which mirrors the
  // compositor's keymap). Keys held on other keyboards cannot be released from a virtual one.
  int keyForKeysym(unsigned long keysym, int usKey) const override;
  static bool available();

 private:
  UinputKeyInjector(libevdev* device, libevdev_uinput* uinput) : device_(device), uinput_(uinput) {}
  libevdev* device_;
  libevdev_uinput* uinput_;
};

class XTestKeyInjector final : public KeyInjector {
 public:
  // An injector on the display named by DISPLAY, or null when it does not open or lacks XTest.
  static std::unique_ptr<XTestKeyInjector> open();
  ~XTestKeyInjector() override;
  XTestKeyInjector(const XTestKeyInjector&) = delete;
  XTestKeyInjector& operator=(const XTestKeyInjector&) = delete;
  void sendKeys(const std::vector<KeyEvent>& events) override;
  int keyForKeysym(unsigned long keysym, int usKey) const override;
  std::vector<int> heldModifiers() const override;
  static bool available();

 private:
  explicit XTestKeyInjector(Display* display) : display_(display) {}
  Display* display_;
};

// The uinput keyboard where it can be created, else XTest, else null.
std::unique_ptr<KeyInjector> makeKeyInjector();

inline constexpr unsigned long kKeysymV = 0x0076;

// Ctrl+V with V at `vKey`: first the releases of `heldModifiers` (so that a Shift still held does not
// turn the paste into Ctrl+Shift+V), then Ctrl down, V down, V up, Ctrl up.
std::vector<KeyEvent> pasteKeystrokes(int vKey = KEY_V, const std::vector<int>& heldModifiers = {});

// The key events that type `text` on a US layout. Characters without a key there (anything outside
// printable ASCII, newline and tab) are left out and collected in `skipped` when given.
std::vector<KeyEvent> typingKeystrokes(const QString& text, QString* skipped = nullptr);

// The X keysym that types `character`: Return and Tab for newline and tab, the Latin-1 keysym for
// printable Latin-1, the Unicode keysym (0x01000000 | code point) for the rest; 0 for other control
// characters, which no key types.
uint32_t keysymForCharacter(char32_t character);
// The keysyms that type `text`, one per character; characters without one are left out and collected
// in `skipped`.
std::vector<uint32_t> keysymsForText(const QString& text, QString& skipped);
inline constexpr uint32_t kKeysymReturn = 0xff0d;
inline constexpr uint32_t kKeysymTab = 0xff09;
inline constexpr uint32_t kKeysymControlL = 0xffe3;

}  // namespace parlavo
