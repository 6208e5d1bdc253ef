/*
 * Turns keyboard input from evdev devices or an X server into KeyEvents and hands them to one
 * sink. In both backends a socket notifier fires when the descriptor is readable, and a read loop
 * drains what is pending, decodes it and calls the sink. The sink may stop or destroy its source
 * during that call, so start makes a shared flag, stop clears it, and the loops check their own
 * copy after the sink returns, before touching a member. The functions at the end choose the
 * backend and name the keys.
 */
#include "app/KeySource.h"

#include "app/GlobalShortcutsPortal.h"
#include "app/PermissionManager.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace parlavo {
namespace {

// X11 key codes are evdev key codes shifted by 8 (the evdev keymap every X server here uses).
constexpr int kX11KeycodeOffset = 8;
constexpr const char* kInputDirectory = "/dev/input";
// udev gives a new device node its group and mode a moment after it appears.
constexpr int kPermissionSettleMs = 1000;

// Button codes form two blocks with keys between them. BTN_LEFT (272) lies in the first block,
// while KEY_FN (464) lies past KEY_OK (352) and below BTN_TRIGGER_HAPPY (704), so it counts as a
// key.
bool isButtonCode(unsigned code) {
  return (code >= BTN_MISC && code < KEY_OK) || code >= BTN_TRIGGER_HAPPY;
}

bool hasKeyboardKeys(libevdev* device) {
  if (!libevdev_has_event_type(device, EV_KEY)) return false;
  // One code below BTN_MISC is enough, so a device with nothing but a power key passes too, while
  // a plain mouse does not. Fn lies outside this range and is asked for separately.
  for (unsigned code = KEY_ESC; code < BTN_MISC; ++code)
    if (libevdev_has_event_code(device, EV_KEY, code)) return true;
  return libevdev_has_event_code(device, EV_KEY, KEY_FN);
}

std::vector<std::filesystem::path> eventDevicePaths() {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  // With the error code passed in, a directory that cannot be opened gives an empty list instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kInputDirectory, error))
    if (entry.path().filename().string().starts_with("event")) paths.push_back(entry.path());
  return paths;
}

// Hands `notifier` to the event loop for deletion: it may be the sender of the signal being handled.
void retire(QSocketNotifier* notifier) {
  // Deletion waits for the event loop, but the caller closes the descriptor right away, so the
  // notifier must stop watching it now.
  notifier->setEnabled(false);
  notifier->deleteLater();
}

}  // namespace

std::optional<KeyEvent> decodeKeyEvent(const input_event& event) {
  if (event.type != EV_KEY || isButtonCode(event.code)) return std::nullopt;
  if (event.value != 0 && event.value != 1) return std::nullopt;  // 2 is key-repeat
  // Code 97 with value 1 becomes {97, true}, the press of Right Ctrl; value 0 becomes its release.
  return KeyEvent{event.code, event.value == 1};
}

// ---- evdev ----

struct EvdevKeySource::Device {
  std::filesystem::path path;
  int fd = -1;
  libevdev* evdev = nullptr;
  QSocketNotifier* notifier = nullptr;
  // Also cleans up a device that rescan gave up on half-way, hence the checks. The notifier goes
  // first because it watches the descriptor, which libevdev uses but does not close.
  ~Device() {
    if (notifier) retire(notifier);
    if (evdev) libevdev_free(evdev);
    if (fd >= 0) ::close(fd);
  }
};

EvdevKeySource::EvdevKeySource() = default;
EvdevKeySource::~EvdevKeySource() { stop(); }

namespace {

// True when some readable keyboard satisfies `test`.
bool anyKeyboard(const std::function<bool(libevdev*)>& test) {
  for (const auto& path : eventDevicePaths()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    libevdev* evdev = nullptr;
    // The order matters: `evdev` may be asked about its keys only after libevdev has accepted the
    // descriptor.
    bool match = libevdev_new_from_fd(fd, &evdev) == 0 && hasKeyboardKeys(evdev) && test(evdev);
    if (evdev) libevdev_free(evdev);
    ::close(fd);
    if (match) return true;
  }
  return false;
}

}  // namespace

bool EvdevKeySource::available() {
  return anyKeyboard([](libevdev*) { return true; });
}

int EvdevKeySource::defaultTriggerKey() const {
  bool hasFn = anyKeyboard([](libevdev* device) { return libevdev_has_event_code(device, EV_KEY, KEY_FN) == 1; });
  return hasFn ? KEY_FN : KEY_RIGHTCTRL;
}

bool EvdevKeySource::start(Sink sink) {
  // Clears the old flag and closes the old devices, so a second start begins from nothing and a
  // read loop still running for the first one ends.
  stop();
  sink_ = std::move(sink);
  alive_ = std::make_shared<bool>(true);
  rescan();
  if (devices_.empty()) return false;
  watcher_ = std::make_unique<QFileSystemWatcher>(QStringList{kInputDirectory});
  // The first rescan drops vanished nodes and opens those already readable; the delayed one
  // catches nodes whose permissions came late. The watcher is the timer's context, so stop, which
  // destroys it, also cancels a pending rescan.
  QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, watcher_.get(), [this] {
    rescan();
    QTimer::singleShot(kPermissionSettleMs, watcher_.get(), [this] { rescan(); });
  });
  return true;
}

void EvdevKeySource::rescan() {
  std::error_code error;
  std::erase_if(devices_, [&](const auto& device) { return !std::filesystem::exists(device->path, error); });
  for (const auto& path : eventDevicePaths()) {
    if (std::any_of(devices_.begin(), devices_.end(), [&](const auto& device) { return device->path == path; }))
      continue;
    // From here the Device owns what is opened, so each `continue` below releases it. A node that
    // could not be opened is not remembered and is tried again at the next rescan.
    auto device = std::make_unique<Device>();
    device->path = path;
    device->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (device->fd < 0) continue;
    if (libevdev_new_from_fd(device->fd, &device->evdev) != 0 || !hasKeyboardKeys(device->evdev)) continue;
    device->notifier = new QSocketNotifier(device->fd, QSocketNotifier::Read);
    // The pointer stays valid when the vector grows, because the vector moves the unique_ptrs and
    // not the devices.
    Device* raw = device.get();
    QObject::connect(device->notifier, &QSocketNotifier::activated, [this, raw] { readDevice(*raw); });
    devices_.push_back(std::move(device));
  }
}

void EvdevKeySource::dropDevice(Device* device) {
  // Compares addresses without dereferencing, so a device that a rescan has already removed
  // matches nothing.
  std::erase_if(devices_, [device](const auto& candidate) { return candidate.get() == device; });
}

void EvdevKeySource::stop() {
  // Must come first: a read loop further up the stack holds this same flag and learns from it that
  // its device is gone.
  if (alive_) *alive_ = false;
  watcher_.reset();
  devices_.clear();
  sink_ = nullptr;
}

void EvdevKeySource::readDevice(Device& device) {
  // A copy of the pointer, because the sink may destroy this object and alive_ with it.
  auto alive = alive_;
  unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
  for (;;) {
    input_event event{};
    int status = libevdev_next_event(device.evdev, flags, &event);
    if (status == LIBEVDEV_READ_STATUS_SYNC) {
      // Events were dropped: libevdev replays the differences to the current state first.
      flags = LIBEVDEV_READ_FLAG_SYNC;
    } else if (status == -EAGAIN && flags == LIBEVDEV_READ_FLAG_SYNC) {
      // The differences are used up. Reading goes on in normal mode, since newer events may
      // already be waiting.
      flags = LIBEVDEV_READ_FLAG_NORMAL;
      continue;
    } else if (status != LIBEVDEV_READ_STATUS_SUCCESS) {
      if (status != -EAGAIN) {
        // A keyboard unplugged or gone to sleep: drop it; the next rescan opens it again if it returns.
        qInfo() << "Stopped reading keyboard device" << libevdev_get_name(device.evdev) << "after error" << -status;
        // A failed descriptor can stay readable and would fire again at once. The removal waits
        // for the next turn of the event loop because it destroys the device this function is
        // still using.
        device.notifier->setEnabled(false);
        QTimer::singleShot(0, watcher_.get(), [this, alive, raw = &device] {
          if (*alive) dropDevice(raw);
        });
      }
      return;
    }
    // Events replayed during a resync pass through here too, so a key release lost in the overflow
    // still reaches the sink.
    if (auto key = decodeKeyEvent(event)) {
      sink_(*key);
      if (!*alive) return;
    }
  }
}

// ---- X11 ----

struct X11KeySource::Connection {
  Display* display = nullptr;
  int xiOpcode = 0;
  QSocketNotifier* notifier = nullptr;
  ~Connection() {
    if (notifier) retire(notifier);
    if (display) XCloseDisplay(display);
  }
};

namespace {

// Opens the display and checks for XInput 2; returns the extension's major opcode, or 0. Announcing
// 2.2 makes servers that know it deliver raw events even while another client grabs the keyboard.
int openWithXInput2(Display*& display) {
  // On success the caller owns the open display; on failure it gets 0 and a null display, with
  // nothing to close.
  display = XOpenDisplay(nullptr);
  if (!display) return 0;
  int opcode = 0, firstEvent = 0, firstError = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    display = nullptr;
    return 0;
  }
  return opcode;
}

}  // namespace

X11KeySource::X11KeySource() = default;
X11KeySource::~X11KeySource() { stop(); }

bool X11KeySource::available() {
  Display* display = nullptr;
  if (openWithXInput2(display) == 0) return false;
  XCloseDisplay(display);
  return true;
}

bool X11KeySource::start(Sink sink) {
  stop();
  auto connection = std::make_unique<Connection>();
  connection->xiOpcode = openWithXInput2(connection->display);
  if (connection->xiOpcode == 0) return false;

  unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(maskBits, XI_RawKeyPress);
  XISetMask(maskBits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof(maskBits), maskBits};
  XISelectEvents(connection->display, DefaultRootWindow(connection->display), &mask, 1);
  // Sends the selection and waits until the server has processed it.
  XSync(connection->display, False);

  connection->notifier = new QSocketNotifier(ConnectionNumber(connection->display), QSocketNotifier::Read);
  QObject::connect(connection->notifier, &QSocketNotifier::activated, [this] { readEvents(); });
  // Members are set only once everything has worked, so a failed start leaves the source stopped.
  connection_ = std::move(connection);
  sink_ = std::move(sink);
  alive_ = std::make_shared<bool>(true);
  return true;
}

void X11KeySource::stop() {
  if (alive_) *alive_ = false;
  connection_.reset();
  sink_ = nullptr;
}

void X11KeySource::readEvents() {
  auto alive = alive_;
  Display* display = connection_->display;
  // Xlib may have queued several events from one read of the socket, and the notifier would not
  // fire again for those, so the queue is emptied here.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != connection_->xiOpcode) continue;
    if (!XGetEventData(display, cookie)) continue;
    // The key is copied out so that the event data can be freed before the sink runs, which may
    // close the display.
    std::optional<KeyEvent> key;
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(cookie->data);
      // Right Ctrl arrives as X key code 105 and becomes 105 - 8 = 97, the evdev code.
      key = KeyEvent{raw->detail - kX11KeycodeOffset, cookie->evtype == XI_RawKeyPress};
    }
    XFreeEventData(display, cookie);
    if (key) {
      sink_(*key);
      if (!*alive) return;
    }
  }
}

QString KeySource::triggerDescription(int key) const { return keyLabel(key); }

std::unique_ptr<KeySource> makeKeySource() {
  // Once the desktop's shortcut is bound it stays the dictation key for the life of the app.
  if (GlobalShortcutsPortal::available()) return std::make_unique<GlobalShortcutsKeySource>();
  return makeKeyCaptureSource();
}

std::unique_ptr<KeySource> makeKeyCaptureSource() {
  if (EvdevKeySource::available()) return std::make_unique<EvdevKeySource>();
  if (!PermissionManager::isWaylandSession() && X11KeySource::available()) return std::make_unique<X11KeySource>();
  // Callers must expect null: no backend can watch the keyboard here.
  return nullptr;
}

QString keyLabel(int keyCode) {
  static const std::pair<int, const char*> names[] = {
      {KEY_FN, "Fn"},           {KEY_RIGHTCTRL, "Right Ctrl"},   {KEY_LEFTCTRL, "Left Ctrl"},
      {KEY_RIGHTALT, "Right Alt"}, {KEY_LEFTALT, "Left Alt"},    {KEY_RIGHTMETA, "Right Super"},
      {KEY_LEFTMETA, "Left Super"}, {KEY_RIGHTSHIFT, "Right Shift"}, {KEY_CAPSLOCK, "Caps Lock"},
  };
  // The table holds keys whose constants read badly as labels. Others lose their prefix, as
  // KEY_F13 becomes "F13", and a code libevdev cannot name is shown by its number.
  for (const auto& [code, name] : names)
    if (code == keyCode) return name;
  const char* name = libevdev_event_code_get_name(EV_KEY, unsigned(keyCode));
  if (!name) return QStringLiteral("key %1").arg(keyCode);
  return QString(name).remove(QRegularExpression("^KEY_"));
}

QString keyName(int keyCode) {
  const char* name = libevdev_event_code_get_name(EV_KEY, unsigned(keyCode));
  return name ? QString(name) : QString();
}

}  // namespace parlavo
