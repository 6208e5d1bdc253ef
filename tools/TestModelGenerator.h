#pragma once
// Generates Whisper variant folders with seeded random weights, for tests and benchmarks: a micro size
// that runs in milliseconds and the real tiny, base and small sizes (same arithmetic cost as the
// published models).
// Weights are normal with scale 1/√fan-in (so attention and logits are neither flat nor saturated),
// LayerNorm gains near 1, the encoder's sinusoidal position table, and the Slaney mel filter bank.
// The same seed gives the same bytes. Stateless; safe to call from several threads for distinct folders.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/models/OfficialModels.h"

#include "engine/conversion/WhisperDimensions.h"
#include "engine/conversion/WhisperTensors.h"

namespace veltran::tools {

using conversion::TensorMap;
using conversion::TensorStorage;
using conversion::WhisperDimensions;

enum class ModelSize { micro, tiny, base, small };

struct TestModelOptions {
  ModelSize size = ModelSize::micro;
  uint64_t seed = 1;
  bool englishOnly = false;
  // Dimensions of the caller's instead of those of `size` and `englishOnly`.
  std::optional<WhisperDimensions> dimensions;
  // F16 by default: half the disk, and the runtime's widening path is exercised.
  TensorStorage weightStorage = TensorStorage::float16;
  // Copied into the folder (with a tokenizer_config.json beside it when present); without it the folder
  // has no tokenizer files, which is enough for running the models directly.
  std::optional<std::filesystem::path> tokenizerJson;
};

// micro: 80 mels, d 64, 2 heads, 2+2 layers; tiny: d 384, 6 heads, 4+4; base: d 512, 8 heads, 6+6;
// small: d 768, 12 heads, 12+12.
// Vocabulary 51865 (multilingual) or 51864 (English-only); alignment heads in the decoder's last half.
WhisperDimensions testModelDimensions(ModelSize size, bool englishOnly);

// The checkpoint tensors of a generated model.
TensorMap generateTestTensors(const WhisperDimensions& dims, uint64_t seed, TensorStorage storage);

// Writes a variant folder at `destination` (see writeVariantFolder for when it throws), including the
// checkpoint's config.json and generation_config.json.
void generateTestModel(const std::filesystem::path& destination, const TestModelOptions& options);

// The published hyper-parameters of an official checkpoint (mel bins, vocabulary, layers and heads), at
// its own width or, reduced, at one channel a head so that even a 32-layer model stays a few megabytes;
// alignment heads in the decoder's last half.
WhisperDimensions officialModelDimensions(const OfficialModel& model, bool fullWidth);

// A checkpoint in the published Hugging Face layout, as the model repository service holds it.
struct TestCheckpointOptions {
  WhisperDimensions dims = testModelDimensions(ModelSize::micro, false);
  uint64_t seed = 1;
  TensorStorage weightStorage = TensorStorage::float16;
  // More than one: model-0000i-of-0000n.safetensors and model.safetensors.index.json.
  int shardCount = 1;
  // Copied in as tokenizer.json; absent: one holding the special tokens only.
  std::optional<std::filesystem::path> tokenizerJson;
};

// Writes config.json, generation_config.json, the weights (with the tied proj_out.weight, which
// conversion drops) and tokenizer.json into `destination`. Throws std::runtime_error when a file
// cannot be written.
void generateTestCheckpoint(const std::filesystem::path& destination, const TestCheckpointOptions& options);

}  // namespace veltran::tools
