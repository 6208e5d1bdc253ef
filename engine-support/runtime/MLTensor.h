#pragma once
// MLTensor is an immutable n-dimensional value with a scalar type, used where the engine reads model
// outputs back as plain arrays. Read-back supports 32-bit float and 32-bit integer scalars; any other
// scalar type fails with "Unsupported scalar type: <name>".

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine-support/runtime/MLMultiArray.h"

namespace quorvane {

class MLTensor {
 public:
  // Copies the array's elements, keeping its shape and scalar type.
  explicit MLTensor(const MLMultiArray& array);
  MLTensor(std::vector<int> shape, std::vector<float> scalars);
  MLTensor(std::vector<int> shape, std::vector<int32_t> scalars);

  const std::vector<int>& shape() const { return shape_; }
  MLMultiArrayDataType scalarType() const { return scalarType_; }

  // The scalars as integers (float scalars truncated). Throws std::runtime_error for other scalar types.
  std::vector<int> toIntArray() const;
  // The scalars as floats (integer scalars converted).
  std::vector<float> toFloatArray() const;
  // A multi-array of the same shape and element type.
  MLMultiArray toMLMultiArray() const;
  // Blocking forms; this runtime reads back synchronously, so they are the same operations.
  std::vector<int> asIntArray() const { return toIntArray(); }
  std::vector<float> asFloatArray() const { return toFloatArray(); }
  MLMultiArray asMLMultiArray() const { return toMLMultiArray(); }

 private:
  void requireSupportedScalar() const;

  std::vector<int> shape_;
  MLMultiArrayDataType scalarType_;
  std::vector<double> scalars_;  // exact for every supported and unsupported scalar type
};

}  // namespace quorvane
