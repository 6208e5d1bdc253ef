#pragma once
// Writes a variant folder (docs/model-format.md) from a Whisper model's dimensions and tensors: one
// compiled-model folder per kind with its model.json and weights (the prefill table of a multilingual
// variant computed by running its decoder), the tokenizer files and, when given, the checkpoint's
// configuration. Both the test-model generator and the checkpoint converter end here.
// The folder is assembled beside the destination, under a name of its own ("<destination>.partial-…",
// locked while in use), and renamed into place only when complete; what writers killed half-way left
// there is removed by the next writer. Writers of different destinations may run at once.

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/conversion/WhisperDimensions.h"
#include "engine/conversion/WhisperTensors.h"

namespace veltran::conversion {

struct VariantSources {
  WhisperDimensions dims;
  TensorMap tensors;  // model.encoder.* and model.decoder.* under checkpoint names; others are ignored
  std::optional<std::filesystem::path> tokenizerJson;        // copied when given
  std::optional<std::filesystem::path> tokenizerConfigJson;  // copied when given, else a standard one is written
  std::optional<nlohmann::json> checkpointConfig;            // written as config.json when given
  std::optional<nlohmann::json> generationConfig;            // written as generation_config.json when given
  std::string origin;                                        // names the source in error messages
};

// The tensors a Whisper model of these dimensions needs, by checkpoint name, with their shapes.
std::map<std::string, std::vector<int64_t>> whisperTensorShapes(const WhisperDimensions& dims);

// The model.json of one kind ("mel_spectrogram", "audio_encoder", "text_decoder", "text_decoder_prefill").
nlohmann::json modelDescription(const std::string& kind, const WhisperDimensions& dims);

// Writes the folder. Throws std::runtime_error when `destination` exists and is not empty, when a needed
// tensor is missing or has the wrong shape or element type (naming it and the source), or when a file
// cannot be written or copied; nothing is left at `destination` then. A stop request ends the work with
// quorvane::MLCancellationError, likewise leaving nothing.
void writeVariantFolder(const std::filesystem::path& destination, const VariantSources& sources,
                        std::stop_token stop = {});

}  // namespace veltran::conversion
