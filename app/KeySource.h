#pragma once
// A KeySource delivers the system-wide stream of key presses and releases, as Linux input key codes
// (KEY_* of linux/input-event-codes.h), to one sink on the main thread. Backends here: evdev devices
// read through libevdev, and XInput2 raw events on X11 where the event devices cannot be read; the
// desktop's own shortcut is another (GlobalShortcutsPortal.h).
// A source is owned by the gesture monitor; it stops delivering when stopped or destroyed, even from
// inside its own sink. Main thread only.

#include <linux/input.h>

#include <QFileSystemWatcher>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace parlavo {

struct KeyEvent {
  int code = 0;  // Linux input key code
  bool pressed = false;
  bool operator==(const KeyEvent&) const = default;
};

class KeySource {
 public:
  using Sink = std::function<void(const KeyEvent&)>;
  virtual ~KeySource() = default;
  // Begins delivering events to `sink`. Returns false when the backend cannot watch the keyboard.
  virtual bool start(Sink sink) = 0;
  virtual void stop() = 0;
  // The trigger key when the user chose none: one this backend can deliver.
  virtual int defaultTriggerKey() const = 0;
  // False when the backend decides the trigger itself (the desktop's shortcut): the "triggerKey"
  // preference does not apply, and no key can be captured from it.
  virtual bool userChoosesKey() const { return true; }
  // How the user-facing texts name the trigger `key` of this backend: "Right Ctrl".
  virtual QString triggerDescription(int key) const;
};

// The key press or release carried by one evdev event, if any: key-repeat, synchronisation, scan-code
// and button (mouse, joystick) events carry none.
std::optional<KeyEvent> decodeKeyEvent(const input_event& event);

// Reads every keyboard among /dev/input/event*; resynchronises after dropped events. Keyboards that
// come and go (Bluetooth reconnects, docks, resume) are picked up and dropped while it runs.
class EvdevKeySource final : public KeySource {
 public:
  EvdevKeySource();
  ~EvdevKeySource() override;
  EvdevKeySource(const EvdevKeySource&) = delete;
  EvdevKeySource& operator=(const EvdevKeySource&) = delete;

  bool start(Sink sink) override;
  void stop() override;
  // Fn where a keyboard reports that key, else Right Ctrl (many keyboards handle Fn in firmware).
  int defaultTriggerKey() const override;
  // True when at least one keyboard event device can be opened for reading.
  static bool available();
  // Opens the keyboards not yet open and drops those that are gone.
  void rescan();
  std::size_t deviceCount() const { return devices_.size(); }

 private:
  struct Device;
  void readDevice(Device& device);
  void dropDevice(Device* device);
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<QFileSystemWatcher> watcher_;
  Sink sink_;
  std::shared_ptr<bool> alive_;
};

// Raw key events of all master devices through XInput2, on a display connection of its own.
class X11KeySource final : public KeySource {
 public:
  X11KeySource();
  ~X11KeySource() override;
  X11KeySource(const X11KeySource&) = delete;
  X11KeySource& operator=(const X11KeySource&) = delete;

  bool start(Sink sink) override;
  void stop() override;
  // Right Ctrl: X11 key codes end at 255, so Fn (evdev 464, X 472) never arrives.
  int defaultTriggerKey() const override { return KEY_RIGHTCTRL; }
  // True when the X display named by DISPLAY opens and offers XInput 2.
  static bool available();

 private:
  struct Connection;
  void readEvents();
  std::unique_ptr<Connection> connection_;
  Sink sink_;
  std::shared_ptr<bool> alive_;
};

// The source of the dictation key: the desktop shortcut where the desktop portal offers one, else
// what makeKeyCaptureSource gives.
std::unique_ptr<KeySource> makeKeySource();
// The source a new dictation key is captured from: the evdev source where a keyboard device is
// readable, else the X11 source where a display offers XInput 2 outside a Wayland session (under
// XWayland it sees keys only while its own window has focus), else none.
std::unique_ptr<KeySource> makeKeyCaptureSource();

// The user-facing name of a Linux key code: "Right Ctrl", "Fn", "F13", ….
QString keyLabel(int keyCode);
// The name the preference "triggerKey" stores for a key code: "KEY_RIGHTCTRL".
QString keyName(int keyCode);

}  // namespace parlavo
