// Times the decoding loop on a variant folder (VELTRAN_BENCH_VARIANT, e.g. one made with
// `veltran-generate-test-model DEST tiny`): one window of a fixed number of greedy steps with the full
// filter chain, cache updates and a progress callback. Reports the loop's own work beside the model
// predictions of the same run: overhead_ratio = (filtering + sampling + cache update + progress) /
// predictions, from the window's timing record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "engine/decoding/TextDecoder.h"
#include "tools/SpecialTokensTokenizer.h"

using namespace veltran;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
namespace fs = std::filesystem;

namespace {

constexpr int kSteps = 96;

fs::path variantFolder() {
  const char* folder = std::getenv("VELTRAN_BENCH_VARIANT");
  return folder ? fs::path(folder) : fs::path();
}

void BM_DecodingLoop(benchmark::State& state) {
  if (variantFolder().empty()) {
    state.SkipWithError("set VELTRAN_BENCH_VARIANT to a variant folder");
    return;
  }
  TextDecoder decoder;
  decoder.loadModel(variantFolder() / "TextDecoder.mlmodelc", quorvane::MLComputeUnits::cpuOnly);
  decoder.setTokenizer(std::make_shared<tools::SpecialTokensTokenizer>());
  decoder.setIsModelMultilingual(true);
  const auto& special = decoder.tokenizer()->specialTokens();
  // Keeps every window at the same length: end of text never wins.
  decoder.setLogitsFilters({std::make_shared<SuppressTokensFilter>(std::vector<int>{special.endToken})});

  auto encoder = std::make_shared<MLMultiArray>(std::vector<int>{1, *decoder.embedSize(), 1, *decoder.windowSize()},
                                                MLMultiArrayDataType::float16);
  std::mt19937 engine(3);
  std::normal_distribution<float> normal(0, 1);
  for (size_t i = 0; i < encoder->count(); ++i) encoder->setValue(i, normal(engine));

  DecodingOptions options;
  options.usePrefillCache = false;
  options.sampleLength = kSteps;
  options.firstTokenLogProbThreshold.reset();
  options.suppressBlank = true;
  options.supressTokens = {220, 50362};
  auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({special.startOfTranscriptToken}), options);
  const DecodingCallback callback = [](const TranscriptionProgress&) -> std::optional<bool> { return std::nullopt; };

  TranscriptionTimings total;
  for (auto _ : state) {
    inputs->reset(0, static_cast<int>(Constants::maxTokenContext));
    GreedyTokenSampler sampler(0, special.endToken, options);
    auto result = decoder.decodeText(AudioEncoderOutputType(encoder), *inputs, sampler, options, callback);
    total.addDecodingLoop(*result.timings);
  }
  const double steps = total.totalDecodingLoops;
  state.counters["steps"] = steps / static_cast<double>(state.iterations());
  state.counters["prediction_ms_per_step"] = 1e3 * total.decodingPredictions / steps;
  state.counters["filtering_us_per_step"] = 1e6 * total.decodingFiltering / steps;
  state.counters["sampling_us_per_step"] = 1e6 * total.decodingSampling / steps;
  state.counters["kvcache_us_per_step"] = 1e6 * total.decodingKvCaching / steps;
  state.counters["overhead_ratio"] = total.decodingNonPrediction / total.decodingPredictions;
}

}  // namespace

BENCHMARK(BM_DecodingLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
