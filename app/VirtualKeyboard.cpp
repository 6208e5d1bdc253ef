#include "app/VirtualKeyboard.h"

#include "app/WaylandConnection.h"
#include "app/protocols/virtual-keyboard-unstable-v1-client.h"

#include <QDebug>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

namespace parlavo {
namespace {

// XKB key codes of the keymap start here (evdev key codes are these minus 8).
constexpr uint32_t kFirstKeycode = 9;
constexpr uint32_t kEvdevOffset = 8;
constexpr uint32_t kControlMask = 1u << 2;  // Control is the third real modifier
constexpr uint32_t kKeymapFormatXkbV1 = 1;
constexpr uint32_t kPressed = 1;
constexpr uint32_t kReleased = 0;

// A keysym's name in a keymap file.
std::string keysymName(uint32_t keysym) {
  switch (keysym) {
    case kKeysymReturn: return "Return";
    case kKeysymTab: return "Tab";
    case kKeysymControlL: return "Control_L";
    default: break;
  }
  // Letters by their own names, so that shortcut handling sees the keysyms of an ordinary layout.
  if ((keysym >= 'a' && keysym <= 'z') || (keysym >= 'A' && keysym <= 'Z')) return std::string(1, char(keysym));
  char name[16];
  std::snprintf(name, sizeof name, "U%04X", keysym & 0xffffffu);
  return name;
}

uint32_t milliseconds() {
  using namespace std::chrono;
  return uint32_t(duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string keymapText(const std::vector<uint32_t>& keysyms) {
  std::string codes, symbols;
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    std::string key = "<K" + std::to_string(i) + ">";
    codes += "    " + key + " = " + std::to_string(kFirstKeycode + i) + ";\n";
    symbols += "    key " + key + " { [ " + keysymName(keysyms[i]) + " ] };\n";
    if (keysyms[i] == kKeysymControlL) symbols += "    modifier_map Control { " + key + " };\n";
  }
  return "xkb_keymap {\n"
         "  xkb_keycodes \"parlavo\" {\n    minimum = 8;\n    maximum = " +
         std::to_string(std::max<std::size_t>(255, kFirstKeycode + keysyms.size())) + ";\n" + codes +
         "  };\n"
         "  xkb_types \"parlavo\" { include \"complete\" };\n"
         "  xkb_compat \"parlavo\" { include \"complete\" };\n"
         "  xkb_symbols \"parlavo\" {\n" +
         symbols + "  };\n};\n";
}

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::create(WaylandConnection& connection) {
  if (!connection.seat()) return nullptr;
  auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      connection.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  if (!manager) return nullptr;
  auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, connection.seat());
  std::unique_ptr<VirtualKeyboard> created(new VirtualKeyboard(connection, manager, keyboard));
  created->upload({kKeysymControlL, kKeysymV});
  created->sync();
  if (connection.isBroken()) {
    qWarning() << "The compositor refused a virtual keyboard";
    return nullptr;
  }
  return created;
}

VirtualKeyboard::VirtualKeyboard(WaylandConnection& connection, zwp_virtual_keyboard_manager_v1* manager,
                                 zwp_virtual_keyboard_v1* keyboard)
    : connection_(connection), manager_(manager), keyboard_(keyboard) {}

VirtualKeyboard::~VirtualKeyboard() {
  zwp_virtual_keyboard_v1_destroy(keyboard_);
  zwp_virtual_keyboard_manager_v1_destroy(manager_);
  connection_.flush();
}

void VirtualKeyboard::upload(std::vector<uint32_t> keysyms) {
  std::string text = keymapText(keysyms);
  int fd = ::memfd_create("parlavo-keymap", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, text.c_str(), text.size() + 1) != ssize_t(text.size() + 1)) {
    qWarning() << "Could not write the virtual keyboard's keymap:" << strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  zwp_virtual_keyboard_v1_keymap(keyboard_, kKeymapFormatXkbV1, fd, uint32_t(text.size() + 1));
  ::close(fd);
  keymap_ = std::move(keysyms);
}

std::vector<uint32_t> VirtualKeyboard::keysFor(const std::vector<uint32_t>& keysyms) {
  bool present = std::all_of(keysyms.begin(), keysyms.end(), [&](uint32_t keysym) {
    return std::find(keymap_.begin(), keymap_.end(), keysym) != keymap_.end();
  });
  if (!present) {
    std::vector<uint32_t> keymap{kKeysymControlL, kKeysymV};
    for (uint32_t keysym : keysyms)
      if (std::find(keymap.begin(), keymap.end(), keysym) == keymap.end()) keymap.push_back(keysym);
    upload(std::move(keymap));
  }
  std::vector<uint32_t> keys;
  for (uint32_t keysym : keysyms)
    keys.push_back(uint32_t(std::find(keymap_.begin(), keymap_.end(), keysym) - keymap_.begin()) + kFirstKeycode -
                   kEvdevOffset);
  return keys;
}

void VirtualKeyboard::tap(uint32_t key, uint32_t modifiers) {
  if (modifiers) zwp_virtual_keyboard_v1_modifiers(keyboard_, modifiers, 0, 0, 0);
  zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), key, kPressed);
  zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), key, kReleased);
  if (modifiers) zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
}

void VirtualKeyboard::sync() {
  if (!connection_.roundtrip()) qWarning() << "The Wayland connection broke while typing";
}

void VirtualKeyboard::paste() {
  std::vector<uint32_t> keys = keysFor({kKeysymControlL, kKeysymV});
  zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), keys[0], kPressed);
  tap(keys[1], kControlMask);
  zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), keys[0], kReleased);
  sync();
}

void VirtualKeyboard::typeKeysyms(const std::vector<uint32_t>& keysyms) {
  // Parts of at most kKeysPerKeymap distinct keysyms, each typed with a keymap that holds them.
  std::size_t begin = 0;
  while (begin < keysyms.size()) {
    std::set<uint32_t> distinct;
    std::size_t end = begin;
    while (end < keysyms.size() && (distinct.contains(keysyms[end]) || distinct.size() < kKeysPerKeymap))
      distinct.insert(keysyms[end++]);
    std::vector<uint32_t> part(keysyms.begin() + long(begin), keysyms.begin() + long(end));
    for (uint32_t key : keysFor(part)) tap(key);
    begin = end;
  }
  sync();
}

QString VirtualKeyboard::type(const QString& text) {
  QString skipped;
  typeKeysyms(keysymsForText(text, skipped));
  return skipped;
}

}  // namespace parlavo
