// Runs the NumPy oracle (tests/oracle/whisper_oracle.py) on its own invariants and on generated models.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/Npy.h"

#include "tools/TestModelGenerator.h"
#include "tools/TestVariants.h"

using namespace veltran::conversion;
using namespace veltran::tools;
using namespace veltran::tools::test_support;
namespace fs = std::filesystem;

namespace {

const fs::path kOracle = fs::path(VELTRAN_SOURCE_DIR) / "tests/oracle/whisper_oracle.py";

// Runs the oracle with the arguments; returns its exit status and what it printed.
std::pair<int, std::string> runOracle(const std::string& arguments) {
  std::string command = std::string(VELTRAN_TEST_PYTHON) + " " + kOracle.string() + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, "cannot start " + command};
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

TEST(WhisperOracle, SelfCheckHoldsOnAGeneratedMicroModel) {
  fs::path root = freshFolder("oracle-selfcheck");
  TestModelOptions options;
  options.seed = 11;
  generateTestModel(root / "variant", options);
  auto [status, output] = runOracle("selfcheck " + (root / "variant").string());
  EXPECT_EQ(status, 0) << output;
}

namespace {

using quorvane::Float16;
using quorvane::MLFeatureProvider;
using quorvane::MLModel;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using Shared = std::shared_ptr<MLMultiArray>;

constexpr int kWindowSamples = 480000;
constexpr int kSampleRate = 16000;
constexpr float kMaskedOut = -10000.0f;

// 30 s of a rising chirp (100 Hz to 4 kHz) over low noise, with the last 5 s silent except for the noise.
Shared chirpWithNoise() {
  auto audio = std::make_shared<MLMultiArray>(std::vector<int>{kWindowSamples}, MLMultiArrayDataType::float32);
  float* samples = audio->data<float>();
  uint32_t state = 12345;
  for (int n = 0; n < kWindowSamples; ++n) {
    double t = double(n) / kSampleRate;
    state = state * 1664525u + 1013904223u;
    double noise = (double(state >> 8) / double(1 << 24) - 0.5) * 0.01;
    double tone = t < 25 ? 0.4 * std::sin(2 * M_PI * (100 * t + 3900.0 / 50 * t * t)) : 0;
    samples[n] = static_cast<float>(tone + noise);
  }
  return audio;
}

// One model prediction recorded as a case folder <kind>-<n>/input_<feature>.npy for the oracle.
struct Case {
  fs::path folder;
  MLFeatureProvider outputs;
};

Case recordCase(const fs::path& root, const std::string& kind, int index, MLModel& model,
                const MLFeatureProvider& inputs) {
  Case c{root / (kind + "-" + std::to_string(index)), {}};
  fs::create_directories(c.folder);
  for (const auto& [name, value] : inputs.features()) quorvane::Npy::write(c.folder / ("input_" + name + ".npy"), *value);
  c.outputs = model.prediction(inputs);
  return c;
}

struct Tolerance {
  double absolute, relative;
};

// Compares every runtime output of a case with the oracle's, element by element: |a − b| ≤ abs + rel·|b|.
void expectMatchesOracle(const Case& c, const std::map<std::string, Tolerance>& tolerances) {
  for (const auto& [name, tolerance] : tolerances) {
    SCOPED_TRACE(c.folder.filename().string() + " " + name);
    Shared runtime = c.outputs.featureValue(name);
    ASSERT_TRUE(runtime) << "runtime gave no " << name;
    MLMultiArray oracle = quorvane::Npy::read(c.folder / ("oracle_" + name + ".npy"));
    ASSERT_EQ(oracle.count(), runtime->count());
    double worst = 0, worstExcess = -1;
    size_t worstIndex = 0;
    for (size_t i = 0; i < oracle.count(); ++i) {
      double expected = oracle.valueAt(i), difference = std::abs(runtime->valueAt(i) - expected);
      worst = std::max(worst, difference);
      double excess = difference - (tolerance.absolute + tolerance.relative * std::abs(expected));
      if (excess > worstExcess) worstExcess = excess, worstIndex = i;
    }
    EXPECT_LE(worstExcess, 0) << "at element " << worstIndex << ": runtime " << runtime->valueAt(worstIndex)
                              << ", oracle " << oracle.valueAt(worstIndex);
    std::printf("%-40s %-26s max |difference| %.3g\n", c.folder.filename().c_str(), name.c_str(), worst);
  }
}

Shared halfArray(std::vector<int> shape) { return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float16); }

// Runs the four models of a generated variant on the chirp and a few decoding steps with the given compute
// units, has the oracle compute the same predictions from the same inputs, and compares them.
void compareRuntimeWithOracle(TestModelOptions options, const std::string& name, int decodingSteps,
                              quorvane::MLComputeUnits units) {
  SCOPED_TRACE(quorvane::description(units));
  fs::path root = freshFolder(name);
  options.seed = 5;
  generateTestModel(root / "variant", options);
  const WhisperDimensions dims = options.dimensions.value_or(testModelDimensions(options.size, false));
  auto model = [&](const char* folder) { return MLModel::load(root / "variant" / folder, {.computeUnits = units}); };
  auto mel = model("MelSpectrogram.mlmodelc");
  auto encoder = model("AudioEncoder.mlmodelc");
  auto decoder = model("TextDecoder.mlmodelc");
  auto prefill = model("TextDecoderContextPrefill.mlmodelc");
  fs::path cases = root / "cases";
  std::vector<Case> recorded;

  recorded.push_back(recordCase(cases, "mel_spectrogram", 0, *mel, MLFeatureProvider({{"audio", chirpWithNoise()}})));
  Shared features = recorded.back().outputs.featureValue("melspectrogram_features");
  recorded.push_back(recordCase(cases, "audio_encoder", 0, *encoder,
                                MLFeatureProvider({{"melspectrogram_features", features}})));
  Shared encoderOutput = recorded.back().outputs.featureValue("encoder_output_embeds");

  const int language = dims.languageTokenBegin() + 2;  // German
  for (auto [task, index] : {std::pair{0, 0}, std::pair{1, 1}}) {
    auto inputs = MLFeatureProvider({{"task", std::make_shared<MLMultiArray>(MLMultiArray::from({task}, 1))},
                                     {"language", std::make_shared<MLMultiArray>(MLMultiArray::from({language}, 1))}});
    recorded.push_back(recordCase(cases, "text_decoder_prefill", index, *prefill, inputs));
  }

  // Decoding from the transcribe prompt's prefilled cache, as the decoding loop does.
  const int E = dims.nTextLayer * dims.nTextState, S = WhisperDimensions::kKvCacheLength;
  Shared keyCache = halfArray({1, E, 1, S}), valueCache = halfArray({1, E, 1, S});
  auto insert = [&](const MLMultiArray& slice, MLMultiArray& cache, int at) {
    const int positions = slice.shape()[3];
    for (int c = 0; c < E; ++c)
      for (int p = 0; p < positions; ++p)
        cache.data<Float16>()[c * S + at + p] = Float16(float(slice.valueAt(size_t(c) * positions + p)));
  };
  insert(*recorded[2].outputs.featureValue("key_cache_prefill"), *keyCache, 0);
  insert(*recorded[2].outputs.featureValue("value_cache_prefill"), *valueCache, 0);
  const int tokens[] = {dims.timeTokenBegin(), 440, 1000, 25, 50000, 7};
  for (int step = 0; step < decodingSteps; ++step) {
    const int position = 3 + step;
    auto updateMask = std::make_shared<MLMultiArray>(std::vector<int>{1, S}, MLMultiArrayDataType::int32);
    updateMask->data<int32_t>()[position] = 1;
    Shared padding = halfArray({1, S});
    for (int p = 0; p < S; ++p) padding->data<Float16>()[p] = Float16(p <= position ? 0.0f : kMaskedOut);
    MLFeatureProvider inputs({{"input_ids", std::make_shared<MLMultiArray>(MLMultiArray::from({tokens[step % 6]}, 1))},
                              {"cache_length", std::make_shared<MLMultiArray>(MLMultiArray::from({position}, 1))},
                              {"key_cache", keyCache},
                              {"value_cache", valueCache},
                              {"kv_cache_update_mask", updateMask},
                              {"encoder_output_embeds", encoderOutput},
                              {"decoder_key_padding_mask", padding}});
    recorded.push_back(recordCase(cases, "text_decoder", step, *decoder, inputs));
    // Later steps see fresh arrays, so the recorded inputs of this step stay as they were.
    keyCache = std::make_shared<MLMultiArray>(keyCache->copy());
    valueCache = std::make_shared<MLMultiArray>(valueCache->copy());
    insert(*recorded.back().outputs.featureValue("key_cache_updates"), *keyCache, position);
    insert(*recorded.back().outputs.featureValue("value_cache_updates"), *valueCache, position);
  }

  std::string arguments = "run " + (root / "variant").string();
  for (const auto& c : recorded) arguments += " " + c.folder.string();
  auto [status, output] = runOracle(arguments);
  ASSERT_EQ(status, 0) << output;

  // Measured differences are a fifth to a twentieth of these: float32 against float64, 16-bit caches.
  // The encoder bound is tight enough to tell exact GELU from the tanh approximation. The fast path's
  // bfloat16 products (8 significant bits), 8-bit encoder layers and 8-bit decoder weights get bounds
  // about twice their measured differences (encoder 0.13, decoder caches 0.046, logits 0.055 on tiny).
  const bool exact = units == quorvane::MLComputeUnits::cpuOnly;
  const Tolerance cache16 = exact ? Tolerance{5e-3, 5e-3} : Tolerance{1e-1, 1e-1};
  const Tolerance encoderBound = exact ? Tolerance{2e-4, 2e-4} : Tolerance{2e-1, 1e-1};
  const Tolerance logitsBound = exact ? Tolerance{5e-3, 5e-3} : Tolerance{1e-1, 1e-1};
  const Tolerance alignmentBound = exact ? Tolerance{5e-6, 1e-2} : Tolerance{5e-6, 4e-2};
  for (const auto& c : recorded) {
    std::string kind = c.folder.filename().string();
    kind = kind.substr(0, kind.rfind('-'));
    if (kind == "mel_spectrogram") expectMatchesOracle(c, {{"melspectrogram_features", {5e-4, 0}}});
    if (kind == "audio_encoder") expectMatchesOracle(c, {{"encoder_output_embeds", encoderBound}});
    if (kind == "text_decoder_prefill")
      expectMatchesOracle(c, {{"key_cache_prefill", cache16}, {"value_cache_prefill", cache16}});
    if (kind == "text_decoder")
      expectMatchesOracle(c, {{"logits", logitsBound},
                              {"key_cache_updates", cache16},
                              {"value_cache_updates", cache16},
                              {"alignment_heads_weights", alignmentBound}});
  }
}

}  // namespace

TEST(WhisperOracle, RuntimeMatchesTheOracleOnAMicroModel) {
  TestModelOptions options;
  options.size = ModelSize::micro;
  for (auto units : {quorvane::MLComputeUnits::cpuOnly, quorvane::MLComputeUnits::cpuAndNeuralEngine})
    compareRuntimeWithOracle(options, "oracle-micro", 6, units);
}

TEST(WhisperOracle, RuntimeMatchesTheOracleOnATinyModel) {
  TestModelOptions options;
  options.size = ModelSize::tiny;
  for (auto units : {quorvane::MLComputeUnits::cpuOnly, quorvane::MLComputeUnits::cpuAndNeuralEngine})
    compareRuntimeWithOracle(options, "oracle-tiny", 3, units);
}

// The large-v3 layout at micro width: 128 mel bins (its own filter bank) and 51866 ids (100 languages,
// special tokens one higher).
TEST(WhisperOracle, RuntimeMatchesTheOracleOnA128BinLargeV3Layout) {
  WhisperDimensions dims = testModelDimensions(ModelSize::micro, false);
  dims.nMels = 128;
  dims.nVocab = 51866;
  TestModelOptions options;
  options.dimensions = dims;
  compareRuntimeWithOracle(options, "oracle-128-bins", 4, quorvane::MLComputeUnits::cpuAndNeuralEngine);
}
