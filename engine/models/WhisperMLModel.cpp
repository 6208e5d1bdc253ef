/*
 * Loads, drops and runs the one model behind a pipeline component. Derived stages call
 * predictStage with their own input and output names, and it works on its own reference to the
 * model. Loading must come first, since prediction without a model throws.
 */
#include "engine/models/WhisperMLModel.h"

#include "engine-support/runtime/ModelUtilities.h"
#include "engine/common/Profiling.h"
#include "engine/common/WhisperError.h"
#include "engine/models/PipelineTypes.h"

namespace veltran {

void WhisperMLModel::loadModel(const std::filesystem::path& at, quorvane::MLComputeUnits computeUnits, bool prewarmMode) {
  quorvane::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  // Loading finishes before setModel is called, so a load that throws leaves the previous model in
  // place.
  auto loaded = quorvane::MLModel::load(at, configuration);
  // Prewarming also drops a model that was held before.
  setModel(prewarmMode ? nullptr : std::move(loaded));
}

void WhisperMLModel::unloadModel() { setModel(nullptr); }

std::optional<int> WhisperMLModel::inputDimension(const std::string& named, int position) const {
  return quorvane::ModelUtilities::getModelInputDimension(model().get(), named, position);
}

std::optional<int> WhisperMLModel::outputDimension(const std::string& named, int position) const {
  return quorvane::ModelUtilities::getModelOutputDimension(model().get(), named, position);
}

std::any WhisperMLModel::predictStage(const std::any& input, const char* inputKindMessage, const std::string& inputName,
                                      const std::string& outputName, const char* interval,
                                      const quorvane::Signposter& signposter, std::stop_token stop) const {
  auto array = multiArrayOf(input);
  if (!array) throw WhisperError::audioProcessingFailed(inputKindMessage);
  // One copy of the pointer serves the check and the prediction, so an unload in between cannot
  // leave it null.
  auto loaded = model();
  if (!loaded) throw WhisperError::modelsUnavailable("Models are unavailable");
  if (stop.stop_requested()) throw quorvane::MLCancellationError();
  profiling::ScopedSignpost signpost(interval, signposter);
  quorvane::MLFeatureProvider inputs;
  inputs.set(inputName, std::move(array));
  auto output = quorvane::asyncPrediction(*loaded, inputs, stop).featureValue(outputName);
  // Wrapping a null output would give a std::any that has a value, so it becomes an empty one
  // instead.
  return output ? std::any(output) : std::any();
}

}  // namespace veltran
