#pragma once
// IEEE 754 half-precision storage and conversions through the processor's F16C instructions.
// Float16 is a plain 16-bit value type; arithmetic happens in float.

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

namespace quorvane {

struct Float16 {
  uint16_t bits = 0;

  Float16() = default;
  explicit Float16(float value) : bits(static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT))) {}
  static Float16 fromBits(uint16_t raw) {
    Float16 h;
    h.bits = raw;
    return h;
  }
  explicit operator float() const { return _cvtsh_ss(bits); }
  float toFloat() const { return _cvtsh_ss(bits); }
  bool operator==(const Float16&) const = default;
};
static_assert(sizeof(Float16) == 2);

// Bulk conversions, eight lanes at a time. Requires: the ranges do not overlap.
void convertFloatToHalf(const float* source, Float16* destination, size_t count);
void convertHalfToFloat(const Float16* source, float* destination, size_t count);

}  // namespace quorvane
