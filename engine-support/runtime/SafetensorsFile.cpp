/*
 * Maps a safetensors file into memory, validates its header once, and then serves tensors by name.
 * The constructor establishes the mapping and parseHeader() fills the tensor and metadata maps
 * from it; the lookups afterwards only read that state. Checks build on each other: tensor() finds
 * the entry, requireShape() adds the shape and require() the dtype. Tensor spans point into the
 * mapping and must not outlive the object, whereas floats() and halves() return copies.
 */
#include "engine-support/runtime/SafetensorsFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine-support/kernels/Float16.h"

namespace quorvane {
namespace {

constexpr size_t kHeaderLengthBytes = 8;
constexpr uint64_t kMaxHeaderBytes = 100u << 20;  // the format's own limit on header size

// Nothing for any other name, which parseHeader() turns into an error, so a single tensor of
// another dtype makes the whole file unusable.
std::optional<SafetensorsDtype> dtypeFromName(const std::string& name) {
  if (name == "F32") return SafetensorsDtype::f32;
  if (name == "F16") return SafetensorsDtype::f16;
  if (name == "BF16") return SafetensorsDtype::bf16;
  if (name == "I32") return SafetensorsDtype::i32;
  if (name == "I8") return SafetensorsDtype::i8;
  return std::nullopt;
}

// Element count of a shape, or nothing when a dimension is negative or the product overflows `limit`.
std::optional<uint64_t> elementCount(const std::vector<int64_t>& shape, uint64_t limit) {
  // Starting at 1 gives a scalar, whose shape is empty, one element.
  uint64_t count = 1;
  for (int64_t dimension : shape) {
    if (dimension < 0) return std::nullopt;
    // Dividing the limit tests the product before it can wrap: with limit 100 and count 20,
    // dimension 5 passes and 6 fails, as 100 / 6 is 16. Zero is exempt because it cannot be a
    // divisor; it makes the count 0.
    if (dimension != 0 && count > limit / static_cast<uint64_t>(dimension)) return std::nullopt;
    count *= static_cast<uint64_t>(dimension);
  }
  return count;
}

}  // namespace

size_t dtypeSize(SafetensorsDtype dtype) {
  switch (dtype) {
    case SafetensorsDtype::f32:
    case SafetensorsDtype::i32: return 4;
    case SafetensorsDtype::f16:
    case SafetensorsDtype::bf16: return 2;
    case SafetensorsDtype::i8: return 1;
  }
  return 1;
}

const char* dtypeName(SafetensorsDtype dtype) {
  switch (dtype) {
    case SafetensorsDtype::f32: return "F32";
    case SafetensorsDtype::f16: return "F16";
    case SafetensorsDtype::bf16: return "BF16";
    case SafetensorsDtype::i32: return "I32";
    case SafetensorsDtype::i8: return "I8";
  }
  return "?";
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// A constructor that throws never reaches the destructor, so each failure after open() has to
// release the descriptor or the mapping itself.
SafetensorsFile::SafetensorsFile(std::filesystem::path path, bool populate) : path_(std::move(path)) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw MLModelError(path_, std::strerror(errno));
  struct stat status {};
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that gets mapped even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    throw MLModelError(path_, "not a regular file");
  }
  size_ = static_cast<size_t>(status.st_size);
  // Must precede the mapping and the parsing: mmap rejects a length of zero, and parseHeader()
  // reads eight bytes and subtracts them from the size unchecked.
  if (size_ < kHeaderLengthBytes) {
    ::close(fd);
    throw MLModelError(path_, "file of " + std::to_string(size_) + " bytes is too short for a safetensors header");
  }
  // The mapping stays valid after the descriptor is closed, so no descriptor is held for the
  // object's lifetime.
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) throw MLModelError(path_, std::string("cannot map the file: ") + std::strerror(errno));
  mapping_ = static_cast<const std::byte*>(mapped);
  try {
    parseHeader();
  } catch (...) {
    ::munmap(const_cast<std::byte*>(mapping_), size_);
    throw;
  }
}

SafetensorsFile::~SafetensorsFile() { ::munmap(const_cast<std::byte*>(mapping_), size_); }

void SafetensorsFile::parseHeader() {
  uint64_t headerLength = 0;
  // Assembled byte by byte, least significant first, so the host's byte order does not matter: 10
  // 02 followed by six zero bytes (hex) is 16 + 2 · 256 = 528.
  for (size_t i = 0; i < kHeaderLengthBytes; ++i)
    headerLength |= static_cast<uint64_t>(std::to_integer<uint8_t>(mapping_[i])) << (8 * i);
  // Subtracts from the size rather than adding to the length, since a huge length plus 8 could
  // wrap around and pass. A 108-byte file allows a header of up to 100 bytes.
  if (headerLength > size_ - kHeaderLengthBytes || headerLength > kMaxHeaderBytes)
    throw MLModelError(path_, "header length " + std::to_string(headerLength) + " exceeds the file size " +
                                  std::to_string(size_));
  const char* headerText = reinterpret_cast<const char*>(mapping_ + kHeaderLengthBytes);
  // The final false makes the parser return a discarded value instead of throwing, so bad JSON is
  // reported as an MLModelError with the path.
  nlohmann::json header = nlohmann::json::parse(headerText, headerText + headerLength, nullptr, false);
  if (header.is_discarded() || !header.is_object()) throw MLModelError(path_, "header is not a JSON object");

  const std::byte* data = mapping_ + kHeaderLengthBytes + headerLength;
  // Tensor offsets count from the end of the header: a 1000-byte file with a 192-byte header has
  // 800 data bytes.
  const uint64_t dataSize = size_ - kHeaderLengthBytes - headerLength;
  for (const auto& item : header.items()) {
    const std::string& name = item.key();
    const nlohmann::json& entry = item.value();
    // Handled before the tensor checks, which it would fail. One value that is not a string drops
    // all the metadata, but the file still opens.
    if (name == "__metadata__") {
      auto isText = [](const auto& item) { return item.value().is_string(); };
      if (entry.is_object() && std::ranges::all_of(entry.items(), isText))
        for (const auto& item : entry.items()) metadata_.emplace(item.key(), item.value().get<std::string>());
      continue;
    }
    auto problem = [&](const std::string& what) { return MLModelError(path_, "tensor " + name + " " + what); };
    // Presence is settled here because operator[] on a const JSON object requires the key to
    // exist.
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets"))
      throw problem("lacks dtype, shape or data_offsets");
    const auto& dtypeJson = entry["dtype"];
    auto dtype = dtypeJson.is_string() ? dtypeFromName(dtypeJson.get<std::string>()) : std::nullopt;
    if (!dtype) throw problem("has an unsupported dtype " + dtypeJson.dump());
    const auto& shapeJson = entry["shape"];
    const auto& offsetsJson = entry["data_offsets"];
    if (!shapeJson.is_array() || !offsetsJson.is_array() || offsetsJson.size() != 2)
      throw problem("has a malformed shape or data_offsets");
    std::vector<int64_t> shape;
    for (const auto& dimension : shapeJson) {
      if (!dimension.is_number_integer()) throw problem("has a malformed shape");
      shape.push_back(dimension.get<int64_t>());
    }
    // The parser stores non-negative integers as unsigned, so -4 and 1.5 are both refused here.
    // Shapes accept signed integers and leave negatives to elementCount().
    if (!offsetsJson[0].is_number_unsigned() || !offsetsJson[1].is_number_unsigned())
      throw problem("has malformed data_offsets");
    uint64_t begin = offsetsJson[0].get<uint64_t>(), end = offsetsJson[1].get<uint64_t>();
    // With begin <= end, the subtractions below cannot wrap; with end <= dataSize, the span stays
    // inside the mapping.
    if (begin > end || end > dataSize)
      throw problem("has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                    ") outside the data of " + std::to_string(dataSize) + " bytes");
    // Passing dataSize as the limit keeps the multiplication by the element size from overflowing.
    // An F32 tensor of shape [2, 3] must span exactly 6 · 4 = 24 bytes.
    auto count = elementCount(shape, dataSize);
    if (!count || *count * dtypeSize(*dtype) != end - begin)
      throw problem("has shape " + shapeText(shape) + " that does not match its " + std::to_string(end - begin) +
                    " data bytes");
    tensors_.emplace(name, SafetensorsTensor{*dtype, std::move(shape), std::span(data + begin, end - begin)});
  }
}

const SafetensorsTensor& SafetensorsFile::tensor(const std::string& name) const {
  auto found = tensors_.find(name);
  if (found == tensors_.end()) throw MLModelError(path_, "missing tensor " + name);
  return found->second;
}

const SafetensorsTensor& SafetensorsFile::requireShape(const std::string& name,
                                                       const std::vector<int64_t>& expectedShape) const {
  const auto& found = tensor(name);
  if (found.shape != expectedShape)
    throw MLModelError(path_, "tensor " + name + " has shape " + shapeText(found.shape) + ", expected " +
                                  shapeText(expectedShape));
  return found;
}

const SafetensorsTensor& SafetensorsFile::require(const std::string& name, SafetensorsDtype dtype,
                                                  const std::vector<int64_t>& expectedShape) const {
  // Shape is compared before dtype, so a tensor wrong in both is reported for its shape.
  const auto& found = requireShape(name, expectedShape);
  if (found.dtype != dtype)
    throw MLModelError(path_, "tensor " + name + " has dtype " + dtypeName(found.dtype) + ", expected " +
                                  dtypeName(dtype));
  return found;
}

std::vector<Float16> SafetensorsFile::halves(const std::string& name, const std::vector<int64_t>& expectedShape) const {
  const auto& found = require(name, SafetensorsDtype::f16, expectedShape);
  std::vector<Float16> values(found.bytes.size() / sizeof(Float16));
  // Copied because nothing in the header checks guarantees that the data is aligned for Float16.
  std::memcpy(values.data(), found.bytes.data(), found.bytes.size());
  return values;
}

std::vector<float> SafetensorsFile::floats(const std::string& name, const std::vector<int64_t>& expectedShape) const {
  const auto& found = requireShape(name, expectedShape);
  const size_t count = found.bytes.size() / dtypeSize(found.dtype);
  std::vector<float> values(count);
  // The data may sit at any byte offset, so it is copied out before being read as numbers.
  if (found.dtype == SafetensorsDtype::f32) {
    std::memcpy(values.data(), found.bytes.data(), found.bytes.size());
    return values;
  }
  // Leaves only f16 and bf16 for the code below, whose else branch takes whatever is not f16 as
  // bf16; a dtype added to the enum needs its own case here.
  if (found.dtype == SafetensorsDtype::i32 || found.dtype == SafetensorsDtype::i8)
    throw MLModelError(path_, "tensor " + name + " is not a float tensor");
  std::vector<uint16_t> halves(count);
  std::memcpy(halves.data(), found.bytes.data(), found.bytes.size());
  if (found.dtype == SafetensorsDtype::f16) {
    convertHalfToFloat(reinterpret_cast<const Float16*>(halves.data()), values.data(), count);
  } else {
    for (size_t i = 0; i < count; ++i) {
      // A bfloat16 is the upper half of a float32, so shifting it up widens it exactly: 0x3F80
      // becomes 0x3F800000, which is 1.0.
      uint32_t bits = static_cast<uint32_t>(halves[i]) << 16;
      std::memcpy(&values[i], &bits, sizeof bits);
    }
  }
  return values;
}

}  // namespace quorvane
