#pragma once
// Reading and writing NumPy .npy files as multi-arrays: the exchange format between the runtime, the
// command line and the NumPy oracle. Little-endian, C-order arrays of float32, float16, float64, int32 and
// int8; header versions 1.0, 2.0 and 3.0 are read, the smallest version that fits is written.
// Stateless functions; safe to call from any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine-support/runtime/MLMultiArray.h"

namespace quorvane::Npy {

// The array stored in `bytes`; `origin` names the source in error messages. Throws std::runtime_error
// saying what is wrong when the bytes are not a supported .npy array (bad magic, unreadable header,
// big-endian or Fortran-order data, unsupported element type, data shorter or longer than the shape).
MLMultiArray parse(std::string_view bytes, const std::string& origin);

// The array in the file. Throws std::runtime_error when the file cannot be read or is not a supported array.
MLMultiArray read(const std::filesystem::path& path);

// The .npy encoding of the array.
std::string serialize(const MLMultiArray& array);

// Writes the array to `path` through a temporary file renamed into place, so a failed write leaves no
// partial file. Throws std::runtime_error when the file cannot be written.
void write(const std::filesystem::path& path, const MLMultiArray& array);

}  // namespace quorvane::Npy
