#pragma once
// A random (version 4) universally unique identifier, used to name decoding windows and tasks.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvane {

class UUID {
 public:
  // A new random identifier.
  UUID();
  // The canonical upper-case text form, 8-4-4-4-12 hexadecimal digits.
  std::string uuidString() const;
  bool operator==(const UUID&) const = default;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, 16> bytes_;
};

}  // namespace quorvane

template <>
struct std::hash<quorvane::UUID> {
  size_t operator()(const quorvane::UUID& id) const noexcept {
    size_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
