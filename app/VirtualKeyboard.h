#pragma once
// VirtualKeyboard is a keyboard on the compositor's seat made through the virtual-keyboard protocol. It
// carries a keymap the app writes itself: any character can be typed (each gets a key of its own whose
// keysym is that character), whatever the user's layout, and Ctrl+V is Ctrl and the v keysym. The
// keyboard is made once and kept: a seat has no keyboard until one exists, and a window that has not
// yet bound its own keyboard object when keys arrive loses them. It borrows the connection, which must
// outlive it. Main thread only.

#include "app/KeyInjector.h"

#include <cstdint>
#include <memory>
#include <vector>

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace parlavo {

class WaylandConnection;

class VirtualKeyboard final : public KeyboardOutput {
 public:
  // A keyboard on the connection's seat, with a first keymap uploaded; null when the compositor offers
  // no virtual keyboards or has no seat.
  static std::unique_ptr<VirtualKeyboard> create(WaylandConnection& connection);
  ~VirtualKeyboard() override;
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  void paste() override;
  // Types every character but control characters other than newline and tab.
  QString type(const QString& text) override;
  // Presses and releases a key for each keysym in turn.
  void typeKeysyms(const std::vector<uint32_t>& keysyms);

  // Keys in one keymap; a text with more distinct characters is typed in parts, each with its keymap.
  static constexpr std::size_t kKeysPerKeymap = 200;

 private:
  VirtualKeyboard(WaylandConnection& connection, zwp_virtual_keyboard_manager_v1* manager,
                  zwp_virtual_keyboard_v1* keyboard);
  // Makes the keymap hold `keysyms` (uploading a new one when it does not); answers each one's key.
  std::vector<uint32_t> keysFor(const std::vector<uint32_t>& keysyms);
  void upload(std::vector<uint32_t> keysyms);
  void tap(uint32_t key, uint32_t modifiers = 0);
  void sync();

  WaylandConnection& connection_;
  zwp_virtual_keyboard_manager_v1* manager_;
  zwp_virtual_keyboard_v1* keyboard_;
  std::vector<uint32_t> keymap_;  // the keysym of each key, from the first key on
};

// The XKB keymap text whose keys, from the first on, produce `keysyms` in order; Control_L among them
// is the Control modifier.
std::string keymapText(const std::vector<uint32_t>& keysyms);

}  // namespace parlavo
