#pragma once
// IEEE 754 half-precision storage. Float16 is a plain 16-bit value type; arithmetic happens in float.
// The scalar conversions are portable bit manipulation, bit for bit what the F16C instructions give:
// round to nearest even, subnormals exact, overflow to infinity, NaNs quieted with their payload's top
// bits and sign kept. The bulk conversions run eight lanes at a time where the CPU has F16C.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace quorvane {

// Half bits of `value`. Branch-free, so that loops over it vectorise.
inline uint16_t halfBitsOf(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  // Normal halves: rebias the exponent and round away the 13 low fraction bits to nearest even; a carry
  // out of the fraction moves up the exponent, up to infinity.
  const uint32_t normal = (magnitude - ((127u - 15u) << 23) + 0xFFFu + ((magnitude >> 13) & 1u)) >> 13;
  // Below 2^-14: adding 0.5, whose ulp is the smallest half subnormal, lets the float unit do the rounding.
  const uint32_t subnormal = std::bit_cast<uint32_t>(std::bit_cast<float>(magnitude) + 0.5f) - 0x3F000000u;
  const uint32_t nan = 0x7E00u | ((magnitude >> 13) & 0x3FFu);
  uint32_t half = magnitude < 0x38800000u ? subnormal : normal;
  half = magnitude >= 0x47800000u ? 0x7C00u : half;  // 2^16 and above, infinity included
  half = magnitude > 0x7F800000u ? nan : half;
  return static_cast<uint16_t>(sign | half);
}

// The float of half bits `half`, exact. Branch-free, so that loops over it vectorise.
inline float floatOfHalfBits(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t magnitude = half & 0x7FFFu;
  const uint32_t normal = (magnitude << 13) + ((127u - 15u) << 23);
  // Subnormals are a count of 2^-24 steps; the integer converts and scales exactly.
  const uint32_t subnormal = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(magnitude)) * 0x1p-24f);
  const uint32_t special = 0x7F800000u | (magnitude << 13) | (magnitude > 0x7C00u ? 0x400000u : 0u);  // quiet NaNs
  uint32_t bits = magnitude < 0x400u ? subnormal : normal;
  bits = magnitude >= 0x7C00u ? special : bits;
  return std::bit_cast<float>(sign | bits);
}

struct Float16 {
  uint16_t bits = 0;

  Float16() = default;
  explicit Float16(float value) : bits(halfBitsOf(value)) {}
  static Float16 fromBits(uint16_t raw) {
    Float16 h;
    h.bits = raw;
    return h;
  }
  explicit operator float() const { return floatOfHalfBits(bits); }
  float toFloat() const { return floatOfHalfBits(bits); }
  bool operator==(const Float16&) const = default;
};
static_assert(sizeof(Float16) == 2);

// Bulk conversions. Requires: the ranges do not overlap.
void convertFloatToHalf(const float* source, Float16* destination, size_t count);
void convertHalfToFloat(const Float16* source, float* destination, size_t count);

}  // namespace quorvane
