#pragma once
// The official Whisper checkpoints a user can ask for by name: short names ("small", "large-v3-turbo",
// "distil-large-v3") with their Hugging Face repository, approximate download size and published
// hyper-parameters, and the rules that turn a model name into the checkpoint repository it stands for.
// Constant data and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltran {

struct OfficialModel {
  std::string_view name;        // what a user passes as the model, e.g. "large-v3-turbo"
  std::string_view repository;  // the checkpoint's repository id, e.g. "openai/whisper-large-v3-turbo"
  int64_t downloadMegabytes;    // the checkpoint's weights as published (about; decimal megabytes)
  // The checkpoint's config.json values.
  int melBins;
  int vocabulary;
  int width;  // d_model
  int encoderLayers;
  int encoderHeads;
  int decoderLayers;
  int decoderHeads;
};

// Every official checkpoint, smallest family first.
std::span<const OfficialModel> officialModels();

// The entry whose short name or repository id is `name`; null when there is none.
const OfficialModel* findOfficialModel(std::string_view name);

// The checkpoint repository a model name stands for: the official repository of a short name, a
// repository id as it is, none for anything else (a variant folder name such as "openai_whisper-base").
std::optional<std::string> checkpointRepository(const std::string& name);

// The variant folder name a converted checkpoint gets: "openai/whisper-small" → "openai_whisper-small",
// the naming of the model repository's own variant folders.
std::string convertedFolderName(const std::string& repository);

}  // namespace veltran
