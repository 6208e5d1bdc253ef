#pragma once
// The model runtime's public face: a loaded model with its description (inputs and outputs by name,
// shape constraints, hyper-parameters) that turns named multi-arrays into named multi-arrays.
// A model is shared (std::shared_ptr); predictions on one model may run from several threads at once.
// MLModel::load reads the model folder format of docs/model-format.md and runs every kind on the CPU.
// Threads: matrix products run on OpenBLAS's one pool, sized to the machine's cores (its default;
// OPENBLAS_NUM_THREADS overrides) and shared by concurrent predictions rather than multiplied by them;
// the runtime's own loops use OpenMP only for large work (encoder activations, the vocabulary
// projection). Each concurrent caller gets its own OpenMP team there, so OMP_NUM_THREADS bounds those.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine-support/runtime/MLMultiArray.h"

namespace quorvane {

// Where a model may run. Every unit runs on the CPU here: cpuOnly computes in exact float32, the others
// take the fast path (bfloat16 products with float32 accumulation where the CPU has them natively).
enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };
// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other value.
std::string description(MLComputeUnits units);
// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other value.
std::string displayName(MLComputeUnits units);

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
};

// One input or output of a model. A multi-array feature carries its shape constraint and element type.
struct MLFeatureDescription {
  std::string name;
  bool isMultiArray = true;
  std::optional<std::vector<int>> shapeConstraint;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};

struct MLModelDescription {
  std::string kind;  // mel_spectrogram, audio_encoder, text_decoder, text_decoder_prefill
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
  nlohmann::json hyperParameters = nlohmann::json::object();  // n_mels, n_audio_state, …
};

// Named multi-arrays in or out of a prediction. Inputs are shared with the caller, never modified.
class MLFeatureProvider {
 public:
  MLFeatureProvider() = default;
  MLFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>> features) : features_(std::move(features)) {}
  void set(const std::string& name, std::shared_ptr<MLMultiArray> value) { features_[name] = std::move(value); }
  // The named feature, or null when absent.
  std::shared_ptr<MLMultiArray> featureValue(const std::string& name) const {
    auto found = features_.find(name);
    return found == features_.end() ? nullptr : found->second;
  }
  const std::map<std::string, std::shared_ptr<MLMultiArray>>& features() const { return features_; }

 private:
  std::map<std::string, std::shared_ptr<MLMultiArray>> features_;
};

// A model file that cannot be loaded. The message names the file and the problem.
class MLModelError : public std::runtime_error {
 public:
  MLModelError(const std::filesystem::path& file, const std::string& problem)
      : std::runtime_error("Cannot load model file " + file.string() + ": " + problem) {}
};

// Thrown by a prediction whose stop token was triggered before it started.
class MLCancellationError : public std::runtime_error {
 public:
  MLCancellationError() : std::runtime_error("The operation was cancelled") {}
};

class MLModel {
 public:
  virtual ~MLModel() = default;
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  // Loads a compiled model folder (<Name>.mlmodelc holding model.json and its weights) or a package-form
  // model file (<Name>.mlpackage/Data/com.apple.CoreML/model.mlmodel, or the .mlpackage folder itself).
  // The compute units are recorded; every unit runs on the CPU. Throws MLModelError naming the file and
  // the problem when a file is missing, unreadable or malformed, a tensor is missing or has the wrong shape.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                       MLModelConfiguration configuration = {});

  const MLModelDescription& modelDescription() const { return description_; }
  const MLModelConfiguration& configuration() const { return configuration_; }
  // How the model computes as loaded, in a few words ("float32", "8-bit weights, ..."): what its compute
  // units ask for, limited by what this CPU multiplies natively.
  virtual std::string arithmetic() const { return "float32"; }

  // One prediction. Throws MLCancellationError when stop was requested before it started, and
  // std::runtime_error naming the feature when an input is missing or has the wrong shape or type.
  virtual MLFeatureProvider prediction(const MLFeatureProvider& inputs, std::stop_token stop = {}) = 0;
  // Predictions for a batch of inputs, in their order, failing as prediction() does for any of them. The
  // default runs them one after another; a kind that can share work between them (the text decoder reads
  // its weights once for the whole batch) does so.
  virtual std::vector<MLFeatureProvider> predictions(const std::vector<MLFeatureProvider>& inputs,
                                                     std::stop_token stop = {});
  // Does now the work that every prediction on inputs holding these features shares, which would
  // otherwise run inside the first of them: the text decoder projects an encoder output
  // ("encoder_output_embeds") for its cross-attention. Only the given features are needed, and
  // predictions give the same outputs with or without the call; the default does nothing. Throws
  // MLCancellationError when stop was requested, std::runtime_error naming a feature of the wrong shape
  // or type.
  virtual void prepareFor(const MLFeatureProvider& sharedInputs, std::stop_token stop = {});

 protected:
  MLModel(MLModelDescription description, MLModelConfiguration configuration)
      : description_(std::move(description)), configuration_(configuration) {}

 private:
  MLModelDescription description_;
  MLModelConfiguration configuration_;
};

// The blocking prediction, checked for cancellation first; failures pass through unchanged.
MLFeatureProvider asyncPrediction(MLModel& model, const MLFeatureProvider& inputs, std::stop_token stop = {});

}  // namespace quorvane
