/*
 * Packs float values into tensors that own their bytes and streams a map of tensors into one
 * safetensors file. The writer walks the map twice, first to assign data offsets and then to write
 * the bytes, so the offsets are right only because both walks follow the same key order.
 */
#include "engine/conversion/WhisperTensors.h"

#include <nlohmann/json.hpp>

#include "engine-support/base/AtomicFile.h"
#include "engine-support/kernels/Float16.h"

namespace veltran::conversion {
namespace {
constexpr size_t kHeaderAlignment = 8;
}

Tensor Tensor::fromFloats(std::vector<int64_t> shape, const std::vector<float>& values, TensorStorage storage) {
  auto buffer = std::make_shared<std::string>();
  if (storage == TensorStorage::float32) {
    buffer->assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  } else {
    buffer->resize(values.size() * sizeof(quorvane::Float16));
    quorvane::convertFloatToHalf(values.data(), reinterpret_cast<quorvane::Float16*>(buffer->data()), values.size());
  }
  // The view is taken before the buffer pointer moves into the owner. Moving the pointer leaves
  // the string where it is, so the view stays valid.
  std::string_view bytes(*buffer);
  return {storage == TensorStorage::float32 ? "F32" : "F16", std::move(shape), bytes, std::move(buffer)};
}

void writeSafetensors(const std::filesystem::path& path, const TensorMap& tensors) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  size_t offset = 0;
  for (const auto& [name, tensor] : tensors) {
    header[name] = {{"dtype", tensor.dtype},
                    {"shape", tensor.shape},
                    {"data_offsets", {offset, offset + tensor.bytes.size()}}};
    offset += tensor.bytes.size();
  }
  std::string text = header.dump();
  // Pads with spaces, which JSON ignores, so the tensor data starts on an 8-byte boundary: a
  // 61-byte header gains 3, a 64-byte one gains 0.
  text.append((kHeaderAlignment - text.size() % kHeaderAlignment) % kHeaderAlignment, ' ');

  quorvane::writeFileAtomically(path, [&](std::ostream& out) {
    char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((uint64_t(text.size()) >> (8 * i)) & 0xff);
    out.write(length, 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& [name, tensor] : tensors)
      out.write(tensor.bytes.data(), static_cast<std::streamsize>(tensor.bytes.size()));
  });
}

}  // namespace veltran::conversion
