/*
 * Turns a set of dimensions and a seed into Whisper weights and writes them as a variant folder or
 * as a checkpoint folder. Both ways take tensor names and shapes from whisperTensorShapes and fill
 * each tensor from the sinusoid table or from a random stream of its own. The variant way hands
 * tensors and configs to writeVariantFolder, while the checkpoint way writes weights, configs and
 * tokenizer itself.
 */
#include "tools/TestModelGenerator.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "engine-support/base/AtomicFile.h"
#include "engine/conversion/VariantFolder.h"
#include "tools/SpecialTokensJson.h"

namespace veltran::tools {
using namespace conversion;
namespace {

constexpr double kBiasScale = 0.02;
constexpr double kLayerNormGainSpread = 0.1;
constexpr double kPositionScale = 0.1;
constexpr double kMaxTimescale = 10000;
constexpr int kReducedHeadWidth = 1;

// 64-bit FNV-1a. Unlike std::hash, its result is fixed, so a tensor name leads to the same stream
// with any standard library. Reading bytes as unsigned keeps non-ASCII characters from being
// sign-extended.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Each tensor draws from its own stream, seeded from the model seed and its name, so adding a tensor
// never changes the others.
class NormalStream {
 public:
  NormalStream(uint64_t seed, const std::string& name) : engine_(seed ^ fnv1a(name)) {}
  // Box–Muller on the engine's raw bits, so the numbers do not depend on the standard library's distributions.
  double next() {
    // Each Box–Muller step yields two numbers; the second waits here, so the engine advances only
    // on every other call.
    if (spare_) return *std::exchange(spare_, std::nullopt);
    // The shift keeps 53 bits, which a double holds exactly. Adding 1 puts u1 in (0, 1], so the
    // logarithm never sees zero; u2 lies in [0, 1). Drawing u2 first would change the generated
    // weights.
    double u1 = (double(engine_() >> 11) + 1) * 0x1p-53, u2 = double(engine_() >> 11) * 0x1p-53;
    double radius = std::sqrt(-2 * std::log(u1));
    spare_ = radius * std::sin(2 * std::numbers::pi * u2);
    return radius * std::cos(2 * std::numbers::pi * u2);
  }

 private:
  std::mt19937_64 engine_;
  std::optional<double> spare_;
};

// Whisper's encoder position table: sines of position × timescale in the first half of the channels,
// cosines in the second, with timescales spaced geometrically from 1 to 1/10000.
std::vector<float> sinusoids(int64_t length, int64_t channels) {
  const int64_t half = channels / 2;
  // Dividing by half - 1 makes the last channel land exactly on 1/10000: with 64 channels, i runs
  // to 31 and the increment is ln(10000)/31. It needs at least four channels, or the divisor is
  // zero.
  const double increment = std::log(kMaxTimescale) / double(half - 1);
  std::vector<float> table(static_cast<size_t>(length * channels));
  for (int64_t t = 0; t < length; ++t) {
    for (int64_t i = 0; i < half; ++i) {
      double angle = double(t) * std::exp(-increment * double(i));
      table[t * channels + i] = static_cast<float>(std::sin(angle));
      table[t * channels + half + i] = static_cast<float>(std::cos(angle));
    }
  }
  return table;
}

std::vector<float> randomTensor(const std::string& name, const std::vector<int64_t>& shape, uint64_t seed) {
  int64_t count = 1;
  for (int64_t dimension : shape) count *= dimension;
  // All dimensions but the first, which is the output: a convolution of shape {64, 80, 3} has
  // fan-in 240 and so scale 1/√240, about 0.065.
  int64_t fanIn = count / shape[0];
  double mean = 0, scale;
  // The name alone picks the distribution, and only LayerNorm gains centre on 1. The encoder's
  // position table does not come through here, since generateTestTensors takes it from sinusoids.
  if (endsWith(name, "layer_norm.weight")) mean = 1, scale = kLayerNormGainSpread;
  else if (endsWith(name, ".bias")) scale = kBiasScale;
  else if (endsWith(name, "embed_positions.weight")) scale = kPositionScale;
  else scale = 1 / std::sqrt(double(fanIn));  // linear and convolution weights, token embedding

  NormalStream stream(seed, name);
  std::vector<float> values(static_cast<size_t>(count));
  for (auto& value : values) value = static_cast<float>(mean + scale * stream.next());
  return values;
}

// Two heads in each layer of the decoder's last half, as the published models' heads sit there too.
std::vector<std::array<int, 2>> lastHalfAlignmentHeads(int layers, int heads) {
  std::vector<std::array<int, 2>> chosen;
  // With 4 layers and 6 heads this gives {2, 2}, {2, 5}, {3, 3}, {3, 0}. The half-turn offset
  // keeps the two heads of a layer distinct as long as there are at least two.
  for (int layer = layers / 2; layer < layers; ++layer) {
    chosen.push_back({layer, layer % heads});
    chosen.push_back({layer, (layer + heads / 2) % heads});
  }
  return chosen;
}

void writeJson(const std::filesystem::path& path, const nlohmann::json& json) {
  quorvane::writeFileAtomically(path, json.dump(2) + "\n");
}

std::string shardName(size_t shard, size_t shardCount) {
  char name[64];
  // File names count from one: shard 0 of 2 is model-00001-of-00002.safetensors.
  std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", shard + 1, shardCount);
  return name;
}

// The tensors split over `shardCount` files in name order, with the index naming each tensor's file.
void writeWeights(const std::filesystem::path& folder, const TensorMap& tensors, int shardCount) {
  // A single file needs no index.
  if (shardCount <= 1) return writeSafetensors(folder / "model.safetensors", tensors);
  std::vector<TensorMap> shards(static_cast<size_t>(shardCount));
  nlohmann::json weightMap = nlohmann::json::object();
  size_t index = 0;
  for (const auto& [name, tensor] : tensors) {
    // Multiplying before dividing spreads the tensors evenly by number, not by bytes: 5 tensors
    // over 2 shards go 0, 0, 0, 1, 1. The result stays below the shard count; with more shards
    // than tensors, some files hold no tensors.
    size_t shard = index++ * shards.size() / tensors.size();
    shards[shard].emplace(name, tensor);
    weightMap[name] = shardName(shard, shards.size());
  }
  for (size_t shard = 0; shard < shards.size(); ++shard)
    writeSafetensors(folder / shardName(shard, shards.size()), shards[shard]);
  writeJson(folder / "model.safetensors.index.json", {{"metadata", nlohmann::json::object()}, {"weight_map", weightMap}});
}

}  // namespace

WhisperDimensions testModelDimensions(ModelSize size, bool englishOnly) {
  WhisperDimensions dims;
  struct Size { int state, heads, layers; };
  // Each width must be a multiple of its head count: 32 channels a head here, 64 in the larger
  // sizes.
  Size chosen{64, 2, 2};  // micro
  switch (size) {
    case ModelSize::micro: break;
    case ModelSize::tiny: chosen = {384, 6, 4}; break;
    case ModelSize::base: chosen = {512, 8, 6}; break;
    case ModelSize::small: chosen = {768, 12, 12}; break;
  }
  dims.nAudioState = dims.nTextState = chosen.state;
  dims.nAudioHead = dims.nTextHead = chosen.heads;
  dims.nAudioLayer = dims.nTextLayer = chosen.layers;
  dims.nVocab = englishOnly ? WhisperDimensions::kEnglishOnlyVocabulary : WhisperDimensions::kMultilingualVocabulary;
  dims.alignmentHeads = lastHalfAlignmentHeads(chosen.layers, chosen.heads);
  return dims;
}

TensorMap generateTestTensors(const WhisperDimensions& dims, uint64_t seed, TensorStorage storage) {
  TensorMap tensors;
  for (const auto& [name, shape] : whisperTensorShapes(dims)) {
    // The encoder table depends on its shape alone, so the seed leaves it unchanged.
    std::vector<float> values = name == "model.encoder.embed_positions.weight" ? sinusoids(shape[0], shape[1])
                                                                               : randomTensor(name, shape, seed);
    tensors.emplace(name, Tensor::fromFloats(shape, values, storage));
  }
  return tensors;
}

void generateTestModel(const std::filesystem::path& destination, const TestModelOptions& options) {
  VariantSources sources;
  // Given dimensions win outright; size and englishOnly then have no effect.
  sources.dims = options.dimensions.value_or(testModelDimensions(options.size, options.englishOnly));
  sources.tensors = generateTestTensors(sources.dims, options.seed, options.weightStorage);
  sources.tokenizerJson = options.tokenizerJson;
  if (options.tokenizerJson) {
    auto config = options.tokenizerJson->parent_path() / "tokenizer_config.json";
    if (std::filesystem::exists(config)) sources.tokenizerConfigJson = config;
  }
  // Both configs come from the same dimensions as the tensors, so they agree with the weight
  // shapes.
  sources.checkpointConfig = sources.dims.checkpointConfig();
  sources.generationConfig = sources.dims.generationConfig();
  sources.origin = "generated test model";
  writeVariantFolder(destination, sources);
}

WhisperDimensions officialModelDimensions(const OfficialModel& model, bool fullWidth) {
  WhisperDimensions dims;
  dims.nMels = model.melBins;
  dims.nVocab = model.vocabulary;
  dims.nAudioLayer = model.encoderLayers;
  dims.nAudioHead = model.encoderHeads;
  dims.nTextLayer = model.decoderLayers;
  dims.nTextHead = model.decoderHeads;
  // Encoder and decoder share one width. Reduced, 20 encoder heads give 20 channels.
  dims.nAudioState = dims.nTextState = fullWidth ? model.width : model.encoderHeads * kReducedHeadWidth;
  dims.alignmentHeads = lastHalfAlignmentHeads(dims.nTextLayer, dims.nTextHead);
  return dims;
}

void generateTestCheckpoint(const std::filesystem::path& destination, const TestCheckpointOptions& options) {
  std::filesystem::create_directories(destination);
  TensorMap tensors = generateTestTensors(options.dims, options.seed, options.weightStorage);
  // Added after generation as a copy of the token embedding, so the two are equal and no random
  // stream is drawn for it.
  tensors.emplace("proj_out.weight", tensors.at("model.decoder.embed_tokens.weight"));
  writeWeights(destination, tensors, options.shardCount);
  writeJson(destination / "config.json", options.dims.checkpointConfig());
  writeJson(destination / "generation_config.json", options.dims.generationConfig());
  if (options.tokenizerJson) {
    // Without overwriting, a second run into the same folder would fail on the existing file.
    std::filesystem::copy_file(*options.tokenizerJson, destination / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
  } else {
    writeJson(destination / "tokenizer.json", specialTokensTokenizerJson(options.dims));
  }
}

}  // namespace veltran::tools
