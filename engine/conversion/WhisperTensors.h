#pragma once
// Named weight tensors of a Whisper model under their Hugging Face checkpoint names, and the safetensors
// writer for them. A tensor's bytes are a view kept alive by its owner (its own buffer, or a mapped
// checkpoint file), so a conversion copies each tensor once, straight into the output file.
// Plain values; sharing a map between threads for reading is safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltran::conversion {

// How a float tensor is stored in a file.
enum class TensorStorage { float32, float16 };

struct Tensor {
  std::string dtype;  // safetensors dtype: "F32", "F16", "BF16", …
  std::vector<int64_t> shape;
  std::string_view bytes;
  std::shared_ptr<const void> owner;

  // A tensor owning its bytes, stored as F32 or F16. Requires: values.size() is the product of the shape.
  static Tensor fromFloats(std::vector<int64_t> shape, const std::vector<float>& values, TensorStorage storage);
};

using TensorMap = std::map<std::string, Tensor>;

// Writes the tensors as one safetensors file (8-byte little-endian header length, JSON header of name →
// dtype, shape and data offsets, then the raw bytes), through a temporary file renamed into place.
// Throws std::runtime_error when the file cannot be written.
void writeSafetensors(const std::filesystem::path& path, const TensorMap& tensors);

}  // namespace veltran::conversion
