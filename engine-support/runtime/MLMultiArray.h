#pragma once
// MLMultiArray is a dense, row-major, typed n-dimensional array: the unit of data passed to and from
// models. It owns its storage (64-byte aligned, contiguous). Move-only; copy() makes a deep copy.
// Not thread-safe: one writer at a time, or readers only.
// Every array carries a contents stamp, renewed (to a value no array of the process had before) whenever
// mutable access is granted: results derived from an array's contents can be kept under (storage address,
// stamp). A writer that keeps a mutable pointer across a prediction must ask for it again before writing
// new contents.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine-support/kernels/Float16.h"

namespace quorvane {

enum class MLMultiArrayDataType { int32, float16, float32, float64, int8 };

size_t elementSize(MLMultiArrayDataType dataType);
std::string_view dataTypeName(MLMultiArrayDataType dataType);  // "int32", "float16", …
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name);

// The element type that goes with each data type.
template <MLMultiArrayDataType> struct MLElement;
template <> struct MLElement<MLMultiArrayDataType::int32> { using type = int32_t; };
template <> struct MLElement<MLMultiArrayDataType::float16> { using type = Float16; };
template <> struct MLElement<MLMultiArrayDataType::float32> { using type = float; };
template <> struct MLElement<MLMultiArrayDataType::float64> { using type = double; };
template <> struct MLElement<MLMultiArrayDataType::int8> { using type = int8_t; };

template <typename T> constexpr std::optional<MLMultiArrayDataType> dataTypeOf() {
  if constexpr (std::is_same_v<T, int32_t>) return MLMultiArrayDataType::int32;
  else if constexpr (std::is_same_v<T, Float16>) return MLMultiArrayDataType::float16;
  else if constexpr (std::is_same_v<T, float>) return MLMultiArrayDataType::float32;
  else if constexpr (std::is_same_v<T, double>) return MLMultiArrayDataType::float64;
  else if constexpr (std::is_same_v<T, int8_t>) return MLMultiArrayDataType::int8;
  else return std::nullopt;
}

class MLMultiArrayCreationError : public std::runtime_error {
 public:
  enum class Case { pixelBufferFailed };
  explicit MLMultiArrayCreationError(Case c)
      : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray"), errorCase(c) {}
  Case errorCase;
};

// The 2-D layout of a 16-bit float array's storage: width = last dimension, height = the product of the others.
struct PixelBufferLayout {
  size_t width = 0;
  size_t height = 0;
  bool operator==(const PixelBufferLayout&) const = default;
};

class MLMultiArray {
 public:
  // A zero-filled array. Throws std::invalid_argument for a negative dimension.
  MLMultiArray(std::vector<int> shape, MLMultiArrayDataType dataType);

  // Creation with an initial value: a 16-bit float array is laid over a pixel-buffer layout (failing with
  // MLMultiArrayCreationError for an empty shape) and filled when the value is a 32-bit float; any other
  // array is filled only when the value's type is the array's element type. Otherwise it stays zero.
  template <typename V>
  static MLMultiArray make(std::vector<int> shape, MLMultiArrayDataType dataType, V initialValue);

  // Width and height of the half-float layout for a shape; nothing for an empty shape.
  static std::optional<PixelBufferLayout> pixelBuffer(const std::vector<int>& shape);
  // A 32-bit integer array of shape [1, …, 1, values.size()] with `dims` dimensions.
  // Requires: dims >= 1.
  static MLMultiArray from(const std::vector<int>& values, int dims);

  MLMultiArray(MLMultiArray&&) noexcept = default;
  MLMultiArray& operator=(MLMultiArray&&) noexcept = default;
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;
  MLMultiArray copy() const;

  const std::vector<int>& shape() const { return shape_; }
  const std::vector<int>& strides() const { return strides_; }
  size_t count() const { return count_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  const std::optional<PixelBufferLayout>& pixelBufferLayout() const { return pixelBufferLayout_; }

  void* dataPointer() {
    renewStamp();
    return storage_.get();
  }
  const void* dataPointer() const { return storage_.get(); }
  // Typed access to the raw storage. Throws std::logic_error when T is not the element type.
  template <typename T> T* data() { checkElementType<T>(); renewStamp(); return reinterpret_cast<T*>(storage_.get()); }
  template <typename T> const T* data() const { checkElementType<T>(); return reinterpret_cast<const T*>(storage_.get()); }

  // Changes with every grant of mutable access; never the stamp of another array's contents.
  uint64_t contentsStamp() const { return stamp_; }

  // Element at a linear index, converted to double / stored from double. Requires: index < count().
  double valueAt(size_t linearIndex) const;
  void setValue(size_t linearIndex, double value);

  // Sum of index[i] × strides[i] over the positions both lists have; strides default to the array's own.
  int linearOffset(const std::vector<int>& index, const std::optional<std::vector<int>>& strides = std::nullopt) const;
  // Writes value at every listed index. The value's type must be the element type.
  template <typename T> void fill(const std::vector<std::vector<int>>& indexes, T value);
  // Writes value at element i × stride 2 for i in [begin, end). Requires: a float32 array of shape [1, 1, N].
  void fillLastDimension(int begin, int end, float value);
  // Writes value into every element of the raw storage.
  template <typename T> void fillAll(T value);

 private:
  struct AlignedFree { void operator()(std::byte* p) const; };
  template <typename T> void checkElementType() const;
  void renewStamp();

  std::vector<int> shape_;
  std::vector<int> strides_;
  size_t count_ = 0;
  MLMultiArrayDataType dataType_;
  std::optional<PixelBufferLayout> pixelBufferLayout_;
  std::unique_ptr<std::byte[], AlignedFree> storage_;
  uint64_t stamp_ = 0;
};

template <typename T>
void MLMultiArray::checkElementType() const {
  if (dataTypeOf<T>() != dataType_)
    throw std::logic_error(std::string("MLMultiArray holds ") + std::string(dataTypeName(dataType_)) +
                           " elements, not the requested type");
}

template <typename T>
void MLMultiArray::fillAll(T value) {
  T* elements = data<T>();
  for (size_t i = 0; i < count_; ++i) elements[i] = value;
}

template <typename V>
MLMultiArray MLMultiArray::make(std::vector<int> shape, MLMultiArrayDataType dataType, V initialValue) {
  if (dataType == MLMultiArrayDataType::float16) {
    auto layout = pixelBuffer(shape);
    if (!layout) throw MLMultiArrayCreationError(MLMultiArrayCreationError::Case::pixelBufferFailed);
    MLMultiArray array(std::move(shape), dataType);
    array.pixelBufferLayout_ = layout;
    if constexpr (std::is_same_v<V, float>) array.fillAll(Float16(initialValue));
    return array;
  }
  MLMultiArray array(std::move(shape), dataType);
  if constexpr (dataTypeOf<V>().has_value() && !std::is_same_v<V, Float16>) {
    if (dataTypeOf<V>() == dataType) array.fillAll(initialValue);
  }
  return array;
}

template <typename T>
void MLMultiArray::fill(const std::vector<std::vector<int>>& indexes, T value) {
  T* elements = data<T>();
  for (const auto& index : indexes) elements[linearOffset(index)] = value;
}

}  // namespace quorvane
