/*
 * Implements typed array storage whose element type is known only at run time. The constructor
 * validates the shape, derives row-major strides and allocates zeroed, aligned bytes; element
 * access then turns the stored data type back into a C++ type through one shared dispatcher. A
 * counter common to the whole process supplies the contents stamps, which are renewed at
 * construction and again before elements are written.
 */
#include "engine-support/runtime/MLMultiArray.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvane {
namespace {
constexpr size_t kStorageAlignment = 64;

// Calls f with a zero element that serves only as a type tag; callers read its type, not its
// value. All branches must return the same type, which is why valueAt spells out its double
// result.
template <typename F>
decltype(auto) visitElements(MLMultiArrayDataType dataType, F&& f) {
  switch (dataType) {
    case MLMultiArrayDataType::int32: return f(int32_t{});
    case MLMultiArrayDataType::float16: return f(Float16{});
    case MLMultiArrayDataType::float32: return f(float{});
    case MLMultiArrayDataType::float64: return f(double{});
    case MLMultiArrayDataType::int8: return f(int8_t{});
  }
  throw std::logic_error("unknown MLMultiArray data type");
}
}  // namespace

size_t elementSize(MLMultiArrayDataType dataType) {
  return visitElements(dataType, [](auto element) { return sizeof(element); });
}

std::string_view dataTypeName(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::int32: return "int32";
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int8: return "int8";
  }
  return "unknown";
}

// Searches through dataTypeName, so the two directions cannot disagree on spelling. A new data
// type must also be added to this list or its name will not be found.
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) {
  for (auto type : {MLMultiArrayDataType::int32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                    MLMultiArrayDataType::float64, MLMultiArrayDataType::int8})
    if (dataTypeName(type) == name) return type;
  return std::nullopt;
}

void MLMultiArray::AlignedFree::operator()(std::byte* p) const { std::free(p); }

MLMultiArray::MLMultiArray(std::vector<int> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
  // Strides and linear offsets are ints, so the element count must fit one; checking each product also
  // keeps it from wrapping.
  count_ = 1;
  for (int dimension : shape_) {
    if (dimension < 0) throw std::invalid_argument("MLMultiArray shape has a negative dimension");
    // Dividing the limit avoids forming an oversized product: with count_ at 65536 and a dimension
    // of 32768, 2147483647 / 32768 is 65535, so the shape is refused before reaching 2^31. A zero
    // dimension skips the division. An empty shape leaves count_ at 1.
    if (dimension != 0 && count_ > static_cast<size_t>(INT32_MAX) / static_cast<size_t>(dimension))
      throw std::invalid_argument("MLMultiArray shape has more than " + std::to_string(INT32_MAX) + " elements");
    count_ *= static_cast<size_t>(dimension);
  }
  strides_.assign(shape_.size(), 1);
  // Works from the last dimension backwards: shape [2, 3, 4] gives strides [12, 4, 1]. Shapes of
  // zero or one dimension skip the loop.
  for (size_t i = shape_.size(); i-- > 1;) strides_[i - 1] = strides_[i] * shape_[i];
  size_t bytes = count_ * elementSize(dataType_);
  // aligned_alloc wants a size that is a multiple of the alignment: 40 bytes become 64, and 100
  // become 128. An array without elements still gets 64 bytes, so its storage pointer is not null.
  size_t rounded = (bytes + kStorageAlignment - 1) / kStorageAlignment * kStorageAlignment;
  auto* raw = static_cast<std::byte*>(std::aligned_alloc(kStorageAlignment, rounded == 0 ? kStorageAlignment : rounded));
  if (!raw) throw std::bad_alloc();
  std::memset(raw, 0, rounded == 0 ? kStorageAlignment : rounded);
  storage_.reset(raw);
  // A freed address can be handed out again, so a new array needs its own stamp to be told apart
  // from the earlier one there.
  renewStamp();
}

// Shape [1, 80, 1, 3000] gives width 3000 and height 80; a single dimension gives height 1.
std::optional<PixelBufferLayout> MLMultiArray::pixelBuffer(const std::vector<int>& shape) {
  if (shape.empty()) return std::nullopt;
  size_t height = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) height *= static_cast<size_t>(shape[i]);
  return PixelBufferLayout{static_cast<size_t>(shape.back()), height};
}

MLMultiArray MLMultiArray::from(const std::vector<int>& values, int dims) {
  std::vector<int> shape(static_cast<size_t>(dims), 1);
  shape.back() = static_cast<int>(values.size());
  MLMultiArray array(std::move(shape), MLMultiArrayDataType::int32);
  int32_t* elements = array.data<int32_t>();
  for (size_t i = 0; i < values.size(); ++i) elements[i] = values[i];
  return array;
}

// The duplicate keeps the stamp its constructor drew, so results kept for the original are not
// found under the copy.
MLMultiArray MLMultiArray::copy() const {
  MLMultiArray duplicate(shape_, dataType_);
  duplicate.pixelBufferLayout_ = pixelBufferLayout_;
  std::memcpy(duplicate.storage_.get(), storage_.get(), count_ * elementSize(dataType_));
  return duplicate;
}

double MLMultiArray::valueAt(size_t linearIndex) const {
  return visitElements(dataType_, [&](auto element) -> double {
    using T = decltype(element);
    T value = reinterpret_cast<const T*>(storage_.get())[linearIndex];
    if constexpr (std::is_same_v<T, Float16>) return value.toFloat();
    else return static_cast<double>(value);
  });
}

// fetch_add returns the previous value, so the first stamp is 1. Relaxed order is enough for
// unique numbers, but it does not publish array contents between threads.
void MLMultiArray::renewStamp() {
  static std::atomic<uint64_t> lastStamp{0};
  stamp_ = lastStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Integer types truncate towards zero (2.9 is stored as 2), and the value must fit the element
// type. The index is not checked.
void MLMultiArray::setValue(size_t linearIndex, double value) {
  renewStamp();
  visitElements(dataType_, [&](auto element) {
    using T = decltype(element);
    T* elements = reinterpret_cast<T*>(storage_.get());
    if constexpr (std::is_same_v<T, Float16>) elements[linearIndex] = Float16(static_cast<float>(value));
    else elements[linearIndex] = static_cast<T>(value);
  });
}

// With strides [12, 4, 1], index [1, 2, 3] gives 12 + 8 + 3 = 23. Positions beyond the shorter
// list add nothing, and indexes are not range-checked.
int MLMultiArray::linearOffset(const std::vector<int>& index, const std::optional<std::vector<int>>& strides) const {
  const std::vector<int>& s = strides ? *strides : strides_;
  int offset = 0;
  for (size_t i = 0; i < index.size() && i < s.size(); ++i) offset += index[i] * s[i];
  return offset;
}

// The caller must keep begin and end within N. An empty range writes nothing but still renews the
// stamp.
void MLMultiArray::fillLastDimension(int begin, int end, float value) {
  if (dataType_ != MLMultiArrayDataType::float32 || shape_.size() != 3 || shape_[0] != 1 || shape_[1] != 1)
    throw std::logic_error("fillLastDimension needs a float32 array of shape [1, 1, N]");
  float* elements = data<float>();
  const int stride = strides_[2];
  for (int i = begin; i < end; ++i) elements[static_cast<size_t>(i) * stride] = value;
}

}  // namespace quorvane
