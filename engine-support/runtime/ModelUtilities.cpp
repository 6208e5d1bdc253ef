/*
 * Answers questions about a model's feature shapes and about where a model lies in a folder, names
 * compute units, and supplies plain batch, warm-up and cancellation behaviour around prediction().
 * The shape queries share one lookup over the description maps. File system errors are taken as
 * error codes and end a search quietly, so a caller sees an empty optional or a fallback path.
 */
#include "engine-support/runtime/ModelUtilities.h"

#include <algorithm>

namespace quorvane {
namespace fs = std::filesystem;
namespace {

// Positions count from the front only: for the shape [1, 80, 1, 3000], position 1 gives 80, while
// 4 and -1 give nothing.
std::optional<int> dimension(const std::map<std::string, MLFeatureDescription>& features, const std::string& named,
                             int position) {
  auto found = features.find(named);
  if (found == features.end() || !found->second.isMultiArray || !found->second.shapeConstraint) return std::nullopt;
  const auto& shape = *found->second.shapeConstraint;
  if (position < 0 || static_cast<size_t>(position) >= shape.size()) return std::nullopt;
  return shape[static_cast<size_t>(position)];
}

const char* const kPackageModelPath = "Data/com.apple.CoreML/model.mlmodel";

}  // namespace

std::optional<int> ModelUtilities::getModelInputDimension(const MLModel* model, const std::string& named, int position) {
  if (!model) return std::nullopt;
  return dimension(model->modelDescription().inputDescriptionsByName, named, position);
}

std::optional<int> ModelUtilities::getModelOutputDimension(const MLModel* model, const std::string& named, int position) {
  if (!model) return std::nullopt;
  return dimension(model->modelDescription().outputDescriptionsByName, named, position);
}

std::optional<fs::path> ModelUtilities::detectModelURL(const fs::path& inFolder) {
  std::error_code error;
  std::vector<fs::path> entries;
  // increment(error) reports a failure through the code where ++ would throw. A listing that
  // breaks off halfway gives nothing, not a choice among the entries read so far.
  for (fs::directory_iterator it(inFolder, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  if (error) return std::nullopt;
  std::sort(entries.begin(), entries.end());  // directory order is arbitrary on Linux; make "first" stable
  // A full pass for compiled models comes first, so b.mlmodelc wins over a.mlpackage although it
  // sorts later.
  for (const auto& entry : entries)
    if (entry.extension() == ".mlmodelc") return entry;
  for (const auto& entry : entries)
    if (entry.extension() == ".mlpackage") return entry / kPackageModelPath;
  return std::nullopt;
}

fs::path ModelUtilities::detectModelURL(const fs::path& inFolder, const std::string& named, bool recursive) {
  // Packages are considered on this path only; the recursive search below matches compiled folders
  // alone.
  if (!recursive) return detectModelURL(inFolder, named);
  fs::path direct = inFolder / (named + ".mlmodelc");
  std::error_code error;
  if (fs::exists(direct, error)) return direct;
  // The walk is unsorted, so among several matches in different subfolders the file system's order
  // decides. An error during the walk ends it and leaves the direct path as the answer.
  for (fs::recursive_directory_iterator it(inFolder, error), end; !error && it != end; it.increment(error))
    if (it->path().filename() == named + ".mlmodelc") return it->path();
  return direct;
}

fs::path ModelUtilities::detectModelURL(const fs::path& inFolder, const std::string& named) {
  fs::path compiled = inFolder / (named + ".mlmodelc");
  std::error_code error;
  if (fs::exists(compiled, error)) return compiled;
  fs::path package = inFolder / (named + ".mlpackage") / kPackageModelPath;
  if (fs::exists(package, error)) return package;
  // Returned even when nothing exists there, so a result does not prove that a model was found.
  return compiled;
}

std::string description(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

std::string displayName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "CPU";
    case MLComputeUnits::cpuAndGPU: return "GPU";
    case MLComputeUnits::all: return "All";
    case MLComputeUnits::cpuAndNeuralEngine: return "Neural Engine";
  }
  return "Unknown";
}

// Runs the inputs one after another, so outputs[i] belongs to inputs[i]; an exception from one
// prediction discards the results before it.
std::vector<MLFeatureProvider> MLModel::predictions(const std::vector<MLFeatureProvider>& inputs, std::stop_token stop) {
  std::vector<MLFeatureProvider> outputs;
  outputs.reserve(inputs.size());
  for (const auto& input : inputs) outputs.push_back(prediction(input, stop));
  return outputs;
}

void MLModel::prepareFor(const MLFeatureProvider&, std::stop_token stop) {
  if (stop.stop_requested()) throw MLCancellationError();
}

// Runs on the calling thread and returns when the prediction is done.
MLFeatureProvider asyncPrediction(MLModel& model, const MLFeatureProvider& inputs, std::stop_token stop) {
  if (stop.stop_requested()) throw MLCancellationError();
  return model.prediction(inputs, stop);
}

}  // namespace quorvane
