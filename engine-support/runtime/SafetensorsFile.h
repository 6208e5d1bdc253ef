#pragma once
// SafetensorsFile is a read-only, memory-mapped view of one safetensors file: an 8-byte little-endian
// header length, a JSON header naming each tensor's dtype, shape and byte range, then the raw data.
// The header is checked completely when the file is opened, so no later read leaves the mapping.
// Immutable after opening; any number of threads may read it at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine-support/kernels/Float16.h"
#include "engine-support/runtime/MLModel.h"

namespace quorvane {

enum class SafetensorsDtype { f32, f16, bf16, i32, i8 };

struct SafetensorsTensor {
  SafetensorsDtype dtype;
  std::vector<int64_t> shape;
  std::span<const std::byte> bytes;  // inside the mapping, exactly count(shape) × element size
};

class SafetensorsFile {
 public:
  // Maps and checks the file; with `populate`, every page is mapped now (a file all of whose data is
  // about to be read). Throws MLModelError naming the file when it cannot be read or its header is
  // malformed, lies about sizes or offsets, or uses an unsupported dtype.
  explicit SafetensorsFile(std::filesystem::path path, bool populate = false);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool contains(const std::string& name) const { return tensors_.contains(name); }
  // The header's "__metadata__" strings (none when absent or not all strings).
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // The whole file as mapped: header length, header, data.
  std::span<const std::byte> contents() const { return {mapping_, size_}; }
  // Throws MLModelError when the tensor is absent.
  const SafetensorsTensor& tensor(const std::string& name) const;
  // The tensor widened to float32. Throws MLModelError when it is absent, not a float tensor, or its
  // shape differs from `expectedShape`.
  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& expectedShape) const;
  // The F16 tensor's values as stored. Throws MLModelError as require() does.
  std::vector<Float16> halves(const std::string& name, const std::vector<int64_t>& expectedShape) const;
  // Throws MLModelError unless the tensor exists with exactly this dtype and shape.
  const SafetensorsTensor& require(const std::string& name, SafetensorsDtype dtype,
                                   const std::vector<int64_t>& expectedShape) const;

 private:
  void parseHeader();
  const SafetensorsTensor& requireShape(const std::string& name, const std::vector<int64_t>& expectedShape) const;

  std::filesystem::path path_;
  const std::byte* mapping_ = nullptr;
  size_t size_ = 0;
  std::map<std::string, SafetensorsTensor> tensors_;
  std::map<std::string, std::string> metadata_;
};

// The format's name of a dtype: "F32", "F16", "BF16", "I32", "I8"; and the bytes of one element.
const char* dtypeName(SafetensorsDtype dtype);
size_t dtypeSize(SafetensorsDtype dtype);
// "[1, 2, 3]"
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace quorvane
