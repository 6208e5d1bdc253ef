// MLModel::load: reads a model description (model.json, or the package form's model.mlmodel), maps its
// weights and hands both to the kind named in the description.
#include <fstream>
#include <sstream>

#include "engine-support/runtime/ModelKinds.h"

namespace quorvane {
namespace fs = std::filesystem;
namespace {

// Compared for equality in readSource, so a description with a lower or a higher version is
// refused alike.
constexpr int kFormatVersion = 1;
const char* const kDescriptionFile = "model.json";
const char* const kWeightsFile = "weights.safetensors";
// This path is three components deep, and load climbs exactly three parents from the description
// to find the package root. Change the depth here and that climb must change with it.
const char* const kPackageModelPath = "Data/com.apple.CoreML/model.mlmodel";
const char* const kPackageWeightsPath = "Data/com.apple.CoreML/weights/weights.safetensors";

// Parsing runs with exceptions off: bad syntax yields a discarded value, which is turned into an
// MLModelError naming the file, like the other failures here.
nlohmann::json readJson(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) throw MLModelError(file, "file not found");
  std::ifstream stream(file, std::ios::binary);
  std::stringstream text;
  // An empty file sets the fail bit on text, not on stream, so it passes the next check and is
  // refused below as not being a JSON object.
  text << stream.rdbuf();
  if (!stream) throw MLModelError(file, "file cannot be read");
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw MLModelError(file, "not a JSON object");
  return json;
}

// Builds the features keyed by name and throws at the first bad entry, so no partial map is
// returned. The list itself must exist, but it may be empty.
std::map<std::string, MLFeatureDescription> readFeatures(const nlohmann::json& json, const char* key,
                                                         const fs::path& file) {
  if (!json.contains(key) || !json[key].is_array()) throw MLModelError(file, std::string("\"") + key + "\" is not a list");
  std::map<std::string, MLFeatureDescription> features;
  for (const auto& entry : json[key]) {
    auto bad = [&](const std::string& what) {
      return MLModelError(file, std::string("an entry of \"") + key + "\" " + what + ": " + entry.dump());
    };
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) throw bad("has no name");
    MLFeatureDescription feature;
    feature.name = entry["name"].get<std::string>();
    // A missing dtype, one that is not a string and an unknown name all end as nullopt, so one
    // check covers the three.
    auto dataType = entry.contains("dtype") && entry["dtype"].is_string()
                        ? dataTypeFromName(entry["dtype"].get<std::string>()) : std::nullopt;
    if (!dataType) throw bad("has no known dtype");
    feature.dataType = *dataType;
    if (!entry.contains("shape") || !entry["shape"].is_array() || entry["shape"].empty()) throw bad("has no shape");
    std::vector<int> shape;
    for (const auto& dimension : entry["shape"]) {
      // The bound of 1 << 30 (1073741824) is tested on the 64-bit value, so the later get<int>()
      // cannot narrow. 3000 passes; 0, -1 and 3000.0 do not. Only single dimensions are bounded
      // here; their product is checked when an MLMultiArray is constructed.
      if (!dimension.is_number_integer() || dimension.get<int64_t>() <= 0 || dimension.get<int64_t>() > (1 << 30))
        throw bad("has a dimension that is not a positive integer");
      shape.push_back(dimension.get<int>());
    }
    // Set for every feature that gets this far; RuntimeModel::makeOutput relies on that when it
    // dereferences the constraint.
    feature.shapeConstraint = std::move(shape);
    if (!features.emplace(feature.name, feature).second) throw bad("repeats a name");
  }
  return features;
}

// Checks the description field by field and constructs the weights file last, so a faulty
// description is reported before the weights are touched.
runtime::ModelSource readSource(const fs::path& descriptionFile, const fs::path& weightsFile,
                                MLModelConfiguration configuration, const nlohmann::json& json) {
  runtime::ModelSource source;
  source.descriptionFile = descriptionFile;
  source.configuration = configuration;
  if (!json.contains("format_version") || json["format_version"] != kFormatVersion)
    throw MLModelError(descriptionFile, "format_version is not " + std::to_string(kFormatVersion));
  if (!json.contains("kind") || !json["kind"].is_string()) throw MLModelError(descriptionFile, "\"kind\" is missing");
  source.description.kind = json["kind"].get<std::string>();
  source.description.inputDescriptionsByName = readFeatures(json, "inputs", descriptionFile);
  source.description.outputDescriptionsByName = readFeatures(json, "outputs", descriptionFile);
  if (!json.contains("hyper_parameters") || !json["hyper_parameters"].is_object())
    throw MLModelError(descriptionFile, "\"hyper_parameters\" is not an object");
  source.description.hyperParameters = json["hyper_parameters"];
  // Held by shared pointer to const, so copies of the source share one weights object.
  source.weights = std::make_shared<const SafetensorsFile>(weightsFile);
  return source;
}

// The match is exact and case-sensitive. A new kind needs a branch here as well as its factory
// function.
std::shared_ptr<MLModel> makeModel(const runtime::ModelSource& source) {
  const std::string& kind = source.description.kind;
  if (kind == "mel_spectrogram") return runtime::makeMelSpectrogramModel(source);
  if (kind == "audio_encoder") return runtime::makeAudioEncoderModel(source);
  if (kind == "text_decoder") return runtime::makeTextDecoderModel(source);
  if (kind == "text_decoder_prefill") return runtime::makeTextDecoderPrefillModel(source);
  throw MLModelError(source.descriptionFile, "unknown model kind \"" + kind + "\"");
}

}  // namespace

std::shared_ptr<MLModel> MLModel::load(const fs::path& contentsOf, MLModelConfiguration configuration) {
  std::error_code error;
  if (!fs::exists(contentsOf, error)) throw MLModelError(contentsOf, "model not found");
  // This test must come before the directory test: a package is a directory too, and would
  // otherwise be searched for model.json at its root. The nested call gets a path ending in
  // .mlmodel, so it does not take this branch again.
  if (contentsOf.extension() == ".mlpackage") return load(contentsOf / kPackageModelPath, configuration);
  if (fs::is_directory(contentsOf, error)) {
    fs::path descriptionFile = contentsOf / kDescriptionFile;
    return makeModel(readSource(descriptionFile, contentsOf / kWeightsFile, configuration, readJson(descriptionFile)));
  }
  // The package form: model.mlmodel holds the description; weights are relative to the package root.
  nlohmann::json json = readJson(contentsOf);
  // For X.mlpackage/Data/com.apple.CoreML/model.mlmodel the three steps give com.apple.CoreML,
  // Data, then X.mlpackage. A caller may also pass the inner .mlmodel path directly and reach the
  // same root.
  fs::path packageRoot = contentsOf.parent_path().parent_path().parent_path();
  fs::path weights = kPackageWeightsPath;
  if (json.contains("weights")) {
    if (!json["weights"].is_string()) throw MLModelError(contentsOf, "\"weights\" is not a path");
    weights = json["weights"].get<std::string>();
    // Joining an absolute path with / would drop packageRoot, hence the first test. Normalising
    // first exposes climbs in mid-path: "a/../../w" becomes "../w" and is refused, while "a/../w"
    // becomes "w" and is accepted.
    if (weights.is_absolute() || weights.lexically_normal().string().starts_with(".."))
      throw MLModelError(contentsOf, "\"weights\" must name a file inside the package");
  }
  return makeModel(readSource(contentsOf, packageRoot / weights, configuration, json));
}

}  // namespace quorvane
