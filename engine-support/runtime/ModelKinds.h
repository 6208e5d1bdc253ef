#pragma once
// What the four model kinds share: the loaded source of a model (description, configuration, mapped
// weights), checked access to its hyper-parameters and features, and RuntimeModel, the base that
// checks cancellation and every described input before a kind's own prediction runs.
// Internal to the runtime; MLModel::load is the public entry.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine-support/kernels/MatrixProduct.h"
#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/SafetensorsFile.h"

namespace quorvane::runtime {

struct ModelSource {
  MLModelDescription description;
  MLModelConfiguration configuration;
  std::filesystem::path descriptionFile;  // model.json, or the package's model.mlmodel
  std::shared_ptr<const SafetensorsFile> weights;

  // The named hyper-parameter as a positive integer. Throws MLModelError naming the description file.
  int hyperParameter(const char* name) const;
  // The named attention head count, which must divide the named model width (both hyper-parameters).
  int headCount(const char* headsName, const char* widthName) const;
  // Whether the compute units ask for the exact float32 path (cpuOnly) rather than the fast one.
  bool exactPath() const { return configuration.computeUnits == MLComputeUnits::cpuOnly; }
  // The precision of the large products: float32 on the exact path, else the CPU's native fast precision.
  kernels::Precision productPrecision() const;
  // The precision of the encoder's transformer layers: int8 on the fast path where the CPU multiplies
  // it natively, else productPrecision().
  kernels::Precision layerPrecision() const;
};

// The element types a kind's code can read (an input) or write (an output) for one feature.
enum class Elements { int32, float16, anyFloat };

class RuntimeModel : public MLModel {
 public:
  // Checks the stop token, then that every described input is present with its shape and an element type
  // the kind reads (see requireInput; the described type for inputs the kind does not use), then runs
  // predict(). Fails on the calling thread, before any work starts.
  MLFeatureProvider prediction(const MLFeatureProvider& inputs, std::stop_token stop) final;
  // The same checks for every input of the batch, then predictBatch().
  std::vector<MLFeatureProvider> predictions(const std::vector<MLFeatureProvider>& inputs, std::stop_token stop) final;
  // The same checks for the features given (others may be absent), then prepare().
  void prepareFor(const MLFeatureProvider& sharedInputs, std::stop_token stop) final;

 protected:
  explicit RuntimeModel(const ModelSource& source) : MLModel(source.description, source.configuration) {}
  virtual MLFeatureProvider predict(const MLFeatureProvider& inputs) = 0;
  // Checked inputs of a batch; the default predicts them one after another.
  virtual std::vector<MLFeatureProvider> predictBatch(const std::vector<MLFeatureProvider>& inputs);
  // Checked features that later predictions share; the default prepares nothing.
  virtual void prepare(const MLFeatureProvider& /*sharedInputs*/) {}

  // Throw MLModelError unless the named input (output) is a multi-array described with this shape and an
  // element type among `elements`. A prediction then takes the input in any of those types.
  void requireInput(const ModelSource& source, const std::string& name, const std::vector<int>& shape,
                    Elements elements);
  void requireOutput(const ModelSource& source, const std::string& name, const std::vector<int>& shape,
                     Elements elements) const;

  // A new zero-filled array with the named output's described shape and element type.
  std::shared_ptr<MLMultiArray> makeOutput(const std::string& name) const;

 private:
  // Throws std::runtime_error naming the first input that is of the wrong shape or type, or missing
  // unless absent ones are allowed.
  void checkInputs(const MLFeatureProvider& inputs, bool allowAbsent = false) const;

  std::map<std::string, Elements> inputElements_;  // inputs the kind reads
};

// The kinds. Each throws MLModelError when the weights or description do not fit the kind.
std::shared_ptr<MLModel> makeMelSpectrogramModel(const ModelSource& source);
std::shared_ptr<MLModel> makeAudioEncoderModel(const ModelSource& source);
std::shared_ptr<MLModel> makeTextDecoderModel(const ModelSource& source);
std::shared_ptr<MLModel> makeTextDecoderPrefillModel(const ModelSource& source);

// Float element access that hides the array's float width.
// Stores count floats into a float32 or float16 array.
void storeFloats(MLMultiArray& array, const float* values, size_t count);
// The array's elements as float32: its own storage when it holds float32, else converted into `scratch`.
const float* floatsOf(const MLMultiArray& array, std::vector<float>& scratch);
// The first element of an int32 array.
int32_t firstInt(const MLMultiArray& array);

}  // namespace quorvane::runtime
