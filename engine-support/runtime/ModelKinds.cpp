/*
 * Ties a model's description to what its kind's code can handle, once at construction and again on
 * every prediction. A kind calls requireInput() and requireOutput() first; the former also records
 * the element types it reads, and checkInputs() later consults that record for each input passed
 * in. Only inputs that pass reach the kind's predict(), predictBatch() or prepare(). Results leave
 * through arrays from makeOutput(), with storeFloats() and floatsOf() converting between float32
 * and half floats at the edges.
 */
#include "engine-support/runtime/ModelKinds.h"

#include <cstring>

namespace quorvane::runtime {
namespace {

std::string shapeOf(const std::vector<int>& shape) {
  return shapeText(std::vector<int64_t>(shape.begin(), shape.end()));
}

// float64 does not count: storeFloats() and floatsOf() handle just these two widths, and
// data<Float16>() throws for anything else.
bool isFloat(MLMultiArrayDataType type) {
  return type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32;
}

bool holds(Elements elements, MLMultiArrayDataType type) {
  switch (elements) {
    case Elements::int32: return type == MLMultiArrayDataType::int32;
    case Elements::float16: return type == MLMultiArrayDataType::float16;
    case Elements::anyFloat: return isFloat(type);
  }
  return false;
}

std::string_view describe(Elements elements) {
  switch (elements) {
    case Elements::int32: return "int32";
    case Elements::float16: return "float16";
    case Elements::anyFloat: return "float16 or float32";
  }
  return "";
}

// Dimensions must match exactly, not just the element count: [80, 3000] fails where [1, 80, 1,
// 3000] is expected, though both hold 240000 elements. A feature described without a shape fails
// too.
void requireFeature(const std::map<std::string, MLFeatureDescription>& features, const char* role,
                    const std::string& name, const std::vector<int>& shape, Elements elements,
                    const std::filesystem::path& file) {
  auto found = features.find(name);
  if (found == features.end()) throw MLModelError(file, "the model lacks the " + std::string(role) + " " + name);
  const auto& constraint = found->second.shapeConstraint;
  if (!constraint || *constraint != shape)
    throw MLModelError(file, std::string(role) + " " + name + " has shape " +
                                 (constraint ? shapeOf(*constraint) : "none") + ", expected " + shapeOf(shape));
  if (!holds(elements, found->second.dataType))
    throw MLModelError(file, std::string(role) + " " + name + " holds " +
                                 std::string(dataTypeName(found->second.dataType)) + " elements, expected " +
                                 std::string(describe(elements)));
}

}  // namespace

int ModelSource::hyperParameter(const char* name) const {
  // A missing name becomes a JSON null, since indexing a const object with an absent key is
  // undefined; the null then fails the integer test below.
  const auto& value = description.hyperParameters.contains(name) ? description.hyperParameters[name] : nullptr;
  // The type test comes first because get() throws on a null. Reading 64 bits before narrowing
  // keeps a large value from wrapping: 1073741824 passes, 1073741825 is rejected, and so is 80.0,
  // a floating-point number.
  if (!value.is_number_integer() || value.get<int64_t>() <= 0 || value.get<int64_t>() > (1 << 30))
    throw MLModelError(descriptionFile, std::string("hyper-parameter ") + name + " is missing or not a positive integer");
  return value.get<int>();
}

kernels::Precision ModelSource::productPrecision() const {
  return exactPath() ? kernels::Precision::float32 : kernels::nativePrecision();
}

kernels::Precision ModelSource::layerPrecision() const {
  return !exactPath() && kernels::multipliesInt8Natively() ? kernels::Precision::int8 : productPrecision();
}

int ModelSource::headCount(const char* headsName, const char* widthName) const {
  int heads = hyperParameter(headsName);
  // heads is at least 1 here, so the remainder is defined. Width 384 with 6 heads passes; with 7
  // it leaves 6 and throws.
  if (hyperParameter(widthName) % heads != 0)
    throw MLModelError(descriptionFile, std::string(widthName) + " is not a multiple of " + headsName);
  return heads;
}

void RuntimeModel::requireInput(const ModelSource& source, const std::string& name, const std::vector<int>& shape,
                                Elements elements) {
  requireFeature(source.description.inputDescriptionsByName, "input", name, shape, elements, source.descriptionFile);
  inputElements_[name] = elements;
}

void RuntimeModel::requireOutput(const ModelSource& source, const std::string& name, const std::vector<int>& shape,
                                 Elements elements) const {
  requireFeature(source.description.outputDescriptionsByName, "output", name, shape, elements, source.descriptionFile);
}

MLFeatureProvider RuntimeModel::prediction(const MLFeatureProvider& inputs, std::stop_token stop) {
  // The token is read once and not handed to predict(), so a stop requested later does not
  // interrupt the run.
  if (stop.stop_requested()) throw MLCancellationError();
  checkInputs(inputs);
  return predict(inputs);
}

std::vector<MLFeatureProvider> RuntimeModel::predictions(const std::vector<MLFeatureProvider>& inputs,
                                                         std::stop_token stop) {
  if (stop.stop_requested()) throw MLCancellationError();
  // The whole batch is checked before any of it is predicted, so one bad input fails the call with
  // no work done.
  for (const auto& input : inputs) checkInputs(input);
  return predictBatch(inputs);
}

void RuntimeModel::prepareFor(const MLFeatureProvider& sharedInputs, std::stop_token stop) {
  if (stop.stop_requested()) throw MLCancellationError();
  checkInputs(sharedInputs, true);
  prepare(sharedInputs);
}

std::vector<MLFeatureProvider> RuntimeModel::predictBatch(const std::vector<MLFeatureProvider>& inputs) {
  std::vector<MLFeatureProvider> outputs;
  outputs.reserve(inputs.size());
  for (const auto& input : inputs) outputs.push_back(predict(input));
  return outputs;
}

void RuntimeModel::checkInputs(const MLFeatureProvider& inputs, bool allowAbsent) const {
  // Walks the described features, not the given ones, so extra inputs pass unnoticed.
  for (const auto& [name, feature] : modelDescription().inputDescriptionsByName) {
    auto value = inputs.featureValue(name);
    if (!value && allowAbsent) continue;
    if (!value) throw std::runtime_error("Missing input feature " + name);
    if (feature.shapeConstraint && value->shape() != *feature.shapeConstraint)
      throw std::runtime_error("Input feature " + name + " has shape " + shapeOf(value->shape()) + ", expected " +
                               shapeOf(*feature.shapeConstraint));
    // An input registered as anyFloat but described as float16 also accepts float32; an
    // unregistered one must have exactly the described type.
    auto read = inputElements_.find(name);
    bool compatible = read != inputElements_.end() ? holds(read->second, value->dataType())
                                                   : value->dataType() == feature.dataType;
    if (!compatible)
      throw std::runtime_error("Input feature " + name + " holds " + std::string(dataTypeName(value->dataType())) +
                               " elements, expected " + std::string(dataTypeName(feature.dataType)));
  }
}

// Requires a name that passed requireOutput(), which guarantees the shape dereferenced here; an
// undescribed name makes at() throw.
std::shared_ptr<MLMultiArray> RuntimeModel::makeOutput(const std::string& name) const {
  const auto& feature = modelDescription().outputDescriptionsByName.at(name);
  return std::make_shared<MLMultiArray>(*feature.shapeConstraint, feature.dataType);
}

// Requires count <= array.count().
void storeFloats(MLMultiArray& array, const float* values, size_t count) {
  if (array.dataType() == MLMultiArrayDataType::float32)
    std::memcpy(array.data<float>(), values, count * sizeof(float));
  else
    convertFloatToHalf(values, array.data<Float16>(), count);
}

// The result points into array or scratch, so both must outlive its use and scratch must not be
// resized meanwhile.
const float* floatsOf(const MLMultiArray& array, std::vector<float>& scratch) {
  if (array.dataType() == MLMultiArrayDataType::float32) return array.data<float>();
  scratch.resize(array.count());
  convertHalfToFloat(array.data<Float16>(), scratch.data(), array.count());
  return scratch.data();
}

// Requires a non-empty array; data() throws std::logic_error for other element types.
int32_t firstInt(const MLMultiArray& array) { return array.data<int32_t>()[0]; }

}  // namespace quorvane::runtime
