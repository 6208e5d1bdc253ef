// Batch transcription against the same work done one array after another, in one run on the same
// engine: 8 short arrays of different content on a tiny-size model (VELTRAN_BENCH_VARIANT, else one
// generated with random weights into a temporary folder). The batch uses the default worker count of
// 16, which must not multiply threads on a small machine. Reports batch_speedup = sequential time /
// batch time (at least 1 means the batch is at least as fast) and checks that both give the same texts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/Veltran.h"
#include "tools/SpecialTokensTokenizer.h"
#include "tools/TestModelGenerator.h"

using namespace veltran;
namespace fs = std::filesystem;

namespace {

constexpr int kArrays = 8;
constexpr double kSeconds = 4;
constexpr int kRate = 16000;

fs::path variantFolder() {
  if (const char* folder = std::getenv("VELTRAN_BENCH_VARIANT")) return folder;
  static const fs::path generated = [] {
    fs::path folder = fs::temp_directory_path() / "veltran-batch-bench-tiny";
    if (!fs::exists(folder / "TextDecoder.mlmodelc")) {
      fs::remove_all(folder);
      tools::TestModelOptions options;
      options.size = tools::ModelSize::tiny;
      tools::generateTestModel(folder, options);
    }
    return folder;
  }();
  return generated;
}

// Two tones that differ per array, in bursts, so each array decodes differently.
std::vector<float> testArray(int index) {
  std::vector<float> samples(static_cast<size_t>(kSeconds * kRate));
  const double low = 180 + 35 * index, high = 900 + 110 * index;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double burst = std::fmod(t, 1.0 + 0.1 * index) < 0.7 ? 0.25 : 0.02;
    samples[i] = static_cast<float>(burst * (std::sin(2 * M_PI * low * t) + 0.5 * std::sin(2 * M_PI * high * t)));
  }
  return samples;
}

std::unique_ptr<Veltran> makeEngine() {
  VeltranConfig config;
  config.modelFolder = variantFolder().string();
  config.load = false;
  config.verbose = false;
  auto engine = std::make_unique<Veltran>(config);
  // Given before loading, so the engine keeps it; the decoder needs it too.
  auto tokenizer = std::make_shared<tools::SpecialTokensTokenizer>();
  engine->setTokenizer(tokenizer);
  engine->textDecoder()->setTokenizer(tokenizer);
  engine->textDecoder()->setIsModelMultilingual(true);
  engine->loadModels();
  return engine;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BatchVersusSequential(benchmark::State& state) {
  auto engine = makeEngine();
  std::vector<std::vector<float>> arrays;
  for (int i = 0; i < kArrays; ++i) arrays.push_back(testArray(i));
  DecodingOptions options;
  options.temperatureFallbackCount = 0;  // the same, bounded work in both modes
  options.firstTokenLogProbThreshold.reset();
  options.sampleLength = 32;
  options.concurrentWorkerCount = 16;

  double batchSeconds = 0, sequentialSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> sequentialTexts;
    for (const auto& array : arrays) sequentialTexts.push_back(engine->transcribeFirst(array, options)->text.get());
    sequentialSeconds += secondsSince(start);

    start = std::chrono::steady_clock::now();
    auto outcomes = engine->transcribeWithResults(arrays, options);
    batchSeconds += secondsSince(start);

    for (int i = 0; i < kArrays; ++i) {
      if (!outcomes[i].succeeded() || outcomes[i].results[0]->text.get() != sequentialTexts[i]) {
        state.SkipWithError(("array " + std::to_string(i) + " differs: " + outcomes[i].errorMessage()).c_str());
        return;
      }
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["sequential_s"] = sequentialSeconds / iterations;
  state.counters["batch_s"] = batchSeconds / iterations;
  state.counters["batch_speedup"] = sequentialSeconds / batchSeconds;
  std::printf("batch of %d (worker count 16) vs one after another: %.2fx\n", kArrays, sequentialSeconds / batchSeconds);
}

}  // namespace

BENCHMARK(BM_BatchVersusSequential)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
