#pragma once
// A 64-bit FNV-1a fingerprint of a sequence of byte strings, for telling whether recorded things are
// still the same: stable across builds and machines, which std::hash is not. Not a defence against
// deliberate collisions. Plain value type.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace veltran::cli {

struct Fingerprint {
  uint64_t value = 14695981039346656037ull;

  void add(std::string_view bytes) {
    for (unsigned char byte : bytes) value = (value ^ byte) * 1099511628211ull;
    value = (value ^ 0xff) * 1099511628211ull;  // a separator, so "ab"+"c" differs from "a"+"bc"
  }
  // Sixteen lower-case hex digits.
  std::string hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
  }
};

}  // namespace veltran::cli
