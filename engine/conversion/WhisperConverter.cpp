/*
 * Gathers what a checkpoint folder holds into a VariantSources and hands it to writeVariantFolder,
 * which checks the tensors and writes the result. The JSON files come first, because the
 * dimensions read from them decide which tensor names to look for in the weight files. Tensors
 * stay views into mapped files, so each carries shared ownership of its file until the write is
 * over. A repository id only puts a download in front of the same local conversion.
 */
#include "engine/conversion/WhisperConverter.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine-support/base/Logging.h"
#include "engine-support/runtime/SafetensorsFile.h"
#include "engine/conversion/VariantFolder.h"

namespace veltran::conversion {
namespace fs = std::filesystem;
namespace {

// Parses without exceptions: malformed or empty text gives a discarded value, reported like a
// wrong top-level type. Callers can therefore use value(), which throws on anything but an object.
// `checkpoint` serves the messages only.
nlohmann::json readJson(const fs::path& file, const fs::path& checkpoint) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw std::runtime_error("Checkpoint " + checkpoint.string() + " lacks " + file.filename().string());
  std::stringstream text;
  text << stream.rdbuf();
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object())
    throw std::runtime_error("Checkpoint " + checkpoint.string() + ": " + file.filename().string() +
                             " is not a JSON object");
  return json;
}

constexpr const char* kSingleWeights = "model.safetensors";
constexpr const char* kShardIndex = "model.safetensors.index.json";

// The checkpoint's weight files: model.safetensors, or else the shards its index names.
std::vector<fs::path> weightFiles(const fs::path& checkpoint) {
  // The single file wins even when an index lies beside it.
  if (fs::exists(checkpoint / kSingleWeights)) return {checkpoint / kSingleWeights};
  if (!fs::exists(checkpoint / kShardIndex))
    throw std::runtime_error("Checkpoint " + checkpoint.string() + " lacks " + kSingleWeights + " (or " +
                             kShardIndex + " with its shards)");
  // items() refers to the value it is called on, so the map needs a variable that outlives the
  // loop. A missing weight_map becomes null, loops zero times and ends in the error for an empty
  // set below.
  nlohmann::json map = readJson(checkpoint / kShardIndex, checkpoint).value("weight_map", nlohmann::json());
  // Many tensors share a shard; the set keeps each shard name once, in sorted order.
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : map.items()) {
    // The name becomes part of a path and must stay directly inside the checkpoint folder:
    // model-00001-of-00002.safetensors passes, ../x and sub/x do not. is_string comes first, as
    // get throws on other types.
    bool plainName = shard.is_string() && !shard.get<std::string>().empty() &&
                     shard.get<std::string>().find('/') == std::string::npos && shard.get<std::string>()[0] != '.';
    if (!plainName)
      throw std::runtime_error("Checkpoint " + checkpoint.string() + ": " + kShardIndex + " names shard " +
                               shard.dump() + " for " + tensor + ", not a file name beside it");
    shards.insert(shard.get<std::string>());
  }
  if (shards.empty())
    throw std::runtime_error("Checkpoint " + checkpoint.string() + ": " + kShardIndex + " has no weight_map");
  std::vector<fs::path> files;
  for (const auto& shard : shards) files.push_back(checkpoint / shard);
  return files;
}

// The checkpoint's tensors that the variant needs, as views into the mapped files.
TensorMap mappedTensors(const std::vector<fs::path>& weightsFiles, const WhisperDimensions& dims) {
  TensorMap tensors;
  for (const auto& weightsFile : weightsFiles) {
    std::shared_ptr<const quorvane::SafetensorsFile> file;
    try {
      file = std::make_shared<const quorvane::SafetensorsFile>(weightsFile);
    } catch (const quorvane::MLModelError& error) {
      // Rethrown as std::runtime_error, the type convertCheckpoint promises for a malformed file.
      throw std::runtime_error(error.what());
    }
    for (const auto& [name, shape] : whisperTensorShapes(dims)) {
      if (!file->contains(name)) continue;  // reported by the variant writer, which knows every needed name
      const auto& tensor = file->tensor(name);
      std::string_view bytes(reinterpret_cast<const char*>(tensor.bytes.data()), tensor.bytes.size());
      // The view owns nothing, so `file` goes along to keep the mapping open. If two shards hold
      // the same name, emplace keeps the tensor of the earlier file.
      tensors.emplace(name, Tensor{quorvane::dtypeName(tensor.dtype), tensor.shape, bytes, file});
    }
  }
  return tensors;
}

}  // namespace

void convertCheckpoint(const fs::path& checkpoint, const fs::path& destination, std::stop_token stop) {
  std::error_code error;
  if (!fs::is_directory(checkpoint, error))
    throw std::runtime_error("Checkpoint folder " + checkpoint.string() + " not found");
  VariantSources sources;
  sources.origin = checkpoint.string();
  sources.checkpointConfig = readJson(checkpoint / "config.json", checkpoint);
  if (fs::exists(checkpoint / "generation_config.json")) {
    sources.generationConfig = readJson(checkpoint / "generation_config.json", checkpoint);
  } else {
    quorvane::Logging::info("Checkpoint", checkpoint.string(),
                            "has no generation_config.json; the variant will have no alignment heads");
  }
  // Must come before mappedTensors, which needs the layer counts to know the tensor names. A
  // missing generation config is passed as an empty object.
  sources.dims = WhisperDimensions::fromCheckpoint(*sources.checkpointConfig,
                                                   sources.generationConfig.value_or(nlohmann::json::object()),
                                                   checkpoint.string());

  // VariantSources allows for a missing tokenizer.json, but a checkpoint conversion does not. This
  // is checked before any weight file is opened.
  if (!fs::exists(checkpoint / "tokenizer.json"))
    throw std::runtime_error("Checkpoint " + checkpoint.string() + " lacks tokenizer.json");
  sources.tokenizerJson = checkpoint / "tokenizer.json";
  if (fs::exists(checkpoint / "tokenizer_config.json")) sources.tokenizerConfigJson = checkpoint / "tokenizer_config.json";

  sources.tensors = mappedTensors(weightFiles(checkpoint), sources.dims);
  writeVariantFolder(destination, sources, stop);
}

// The patterns cover both weight layouts, the single file and the index with its shards, and
// weightFiles picks between them after the download.
fs::path fetchCheckpoint(const quorvane::HubClient& hub, const std::string& repoId,
                         const quorvane::HubClient::ProgressHandler& progress, std::stop_token stop) {
  // Only what a conversion reads: never the other weight formats a repository may also hold.
  static const std::vector<std::string> kCheckpointFiles = {
      "config.json",         "generation_config.json",  kSingleWeights,     kShardIndex,
      "model-*-of-*.safetensors", "tokenizer.json",     "tokenizer_config.json", "vocab.json",
      "merges.txt",          "special_tokens_map.json", "added_tokens.json", "normalizer.json"};
  return hub.snapshot(quorvane::HubRepo{repoId}, "main", kCheckpointFiles, progress, stop);
}

void convertCheckpointFrom(const std::string& source, const fs::path& destination, const CheckpointHub& hub,
                           const quorvane::HubClient::ProgressHandler& progress) {
  std::error_code error;
  // A folder on disk wins: if owner/name exists relative to the working directory, it is converted
  // and nothing is downloaded.
  if (fs::is_directory(source, error)) return convertCheckpoint(source, destination);
  if (!quorvane::isRepositoryId(source))
    throw std::runtime_error("No such folder " + source + ", and not a repository id (owner/name)");
  quorvane::HubClient::Options options;
  options.downloadBase = hub.downloadBase;
  options.token = hub.token;
  options.endpoint = hub.endpoint;
  options.retry = hub.retry;
  // The download ends before the conversion starts, as its result is the folder to convert. Both
  // run with the default stop token, which never requests a stop.
  convertCheckpoint(fetchCheckpoint(quorvane::HubClient(options), source, progress), destination);
}

}  // namespace veltran::conversion
