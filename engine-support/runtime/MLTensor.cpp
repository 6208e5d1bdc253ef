/*
 * Converts arrays to and from a flat list of doubles that keeps the original shape and scalar
 * type. An array of any data type can be taken in; the type is checked only on reading back, when
 * each conversion first calls requireSupportedScalar.
 */
#include "engine-support/runtime/MLTensor.h"

#include <stdexcept>

namespace quorvane {

MLTensor::MLTensor(const MLMultiArray& array) : shape_(array.shape()), scalarType_(array.dataType()) {
  scalars_.resize(array.count());
  for (size_t i = 0; i < scalars_.size(); ++i) scalars_[i] = array.valueAt(i);
}

// The number of scalars must equal the product of the shape, because toMLMultiArray sizes its
// array by the shape but writes by the scalar count.
MLTensor::MLTensor(std::vector<int> shape, std::vector<float> scalars)
    : shape_(std::move(shape)), scalarType_(MLMultiArrayDataType::float32), scalars_(scalars.begin(), scalars.end()) {}

MLTensor::MLTensor(std::vector<int> shape, std::vector<int32_t> scalars)
    : shape_(std::move(shape)), scalarType_(MLMultiArrayDataType::int32), scalars_(scalars.begin(), scalars.end()) {}

void MLTensor::requireSupportedScalar() const {
  if (scalarType_ != MLMultiArrayDataType::float32 && scalarType_ != MLMultiArrayDataType::int32)
    throw std::runtime_error("Unsupported scalar type: " + std::string(dataTypeName(scalarType_)));
}

std::vector<int> MLTensor::toIntArray() const {
  requireSupportedScalar();
  return std::vector<int>(scalars_.begin(), scalars_.end());
}

std::vector<float> MLTensor::toFloatArray() const {
  requireSupportedScalar();
  return std::vector<float>(scalars_.begin(), scalars_.end());
}

MLMultiArray MLTensor::toMLMultiArray() const {
  requireSupportedScalar();
  MLMultiArray array(shape_, scalarType_);
  for (size_t i = 0; i < scalars_.size(); ++i) array.setValue(i, scalars_[i]);
  return array;
}

}  // namespace quorvane
