#pragma once
// A KeyInjector posts synthetic key presses and releases to the session, as if typed on a keyboard:
// through a uinput virtual keyboard, or through XTest on X11 where /dev/uinput cannot be opened.
// Keys are Linux input key codes at their US-layout positions. Also here: the key sequences the text
// inserter posts (the paste shortcut, and typing a text). Main thread only.

#include "app/KeySource.h"

#include <QString>

#include <memory>
#include <vector>

struct libevdev;
struct libevdev_uinput;
typedef struct _XDisplay Display;

namespace parlavo {

class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Posts the events in order and returns once the system has received them.
  virtual void sendKeys(const std::vector<KeyEvent>& events) = 0;
};

class UinputKeyInjector final : public KeyInjector {
 public:
  // The virtual keyboard, or null when /dev/uinput cannot be opened for writing.
  static std::unique_ptr<UinputKeyInjector> open();
  ~UinputKeyInjector() override;
  UinputKeyInjector(const UinputKeyInjector&) = delete;
  UinputKeyInjector& operator=(const UinputKeyInjector&) = delete;
  void sendKeys(const std::vector<KeyEvent>& events) override;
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
  static bool available();

 private:
  explicit XTestKeyInjector(Display* display) : display_(display) {}
  Display* display_;
};

// The uinput keyboard where it can be created, else XTest, else null.
std::unique_ptr<KeyInjector> makeKeyInjector();

// Ctrl+V: Ctrl down, V down, V up, Ctrl up.
std::vector<KeyEvent> pasteKeystrokes();

// The key events that type `text` on a US layout. Characters without a key there (anything outside
// printable ASCII, newline and tab) are left out and collected in `skipped` when given.
std::vector<KeyEvent> typingKeystrokes(const QString& text, QString* skipped = nullptr);

}  // namespace parlavo
