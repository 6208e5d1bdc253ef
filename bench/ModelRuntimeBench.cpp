// Times the CPU model runtime on a variant folder (VELTRAN_BENCH_VARIANT): the mel spectrogram of one
// 30 s window, the encoder on one window, one decoder step at cache length 100 with the cross-attention
// projections already made, those projections of one window (encoder and decoder on the exact path,
// argument 0, and on the fast path, argument 1), the machine's sgemm throughput, and resident memory after loading on the fast path: all of
// it, and the part no other process shares (private_bytes; with VELTRAN_BENCH_HOLD_SECONDS the process
// keeps its models that long afterwards, so that a second process loading them can measure its own).
// bench/peers/run_peers.sh runs it beside PyTorch and ONNX Runtime and prints the ratios.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "engine-support/runtime/MLModel.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

constexpr int kWindowSamples = 480000;
constexpr int kCacheLength = 224;
constexpr int kStepPosition = 100;

fs::path variantFolder() {
  const char* folder = std::getenv("VELTRAN_BENCH_VARIANT");
  return folder ? fs::path(folder) : fs::path();
}

// Argument 0 of a benchmark: the exact path; 1: the fast path.
MLComputeUnits unitsOf(const benchmark::State& state) {
  return state.range(0) == 0 ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
}

std::shared_ptr<MLModel> load(const char* name, MLComputeUnits units = MLComputeUnits::cpuAndNeuralEngine) {
  return MLModel::load(variantFolder() / name, {.computeUnits = units});
}

int hyper(const MLModel& model, const char* name) { return model.modelDescription().hyperParameters.at(name).get<int>(); }

std::shared_ptr<MLMultiArray> randomArray(std::vector<int> shape, MLMultiArrayDataType type, float scale) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
  std::mt19937 engine(7);
  std::normal_distribution<float> normal(0, scale);
  for (size_t i = 0; i < array->count(); ++i) array->setValue(i, normal(engine));
  return array;
}

bool skipWithoutVariant(benchmark::State& state) {
  if (!variantFolder().empty()) return false;
  state.SkipWithError("set VELTRAN_BENCH_VARIANT to a variant folder");
  return true;
}

void BM_MelSpectrogram(benchmark::State& state) {
  if (skipWithoutVariant(state)) return;
  auto model = load("MelSpectrogram.mlmodelc");
  MLFeatureProvider inputs({{"audio", randomArray({kWindowSamples}, MLMultiArrayDataType::float32, 0.1f)}});
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
}

void BM_AudioEncoder(benchmark::State& state) {
  if (skipWithoutVariant(state)) return;
  auto model = load("AudioEncoder.mlmodelc", unitsOf(state));
  const int mels = hyper(*model, "n_mels"), d = hyper(*model, "n_audio_state"), layers = hyper(*model, "n_audio_layer");
  const double positions = hyper(*model, "n_audio_ctx");
  MLFeatureProvider inputs({{"melspectrogram_features", randomArray({1, mels, 1, 3000}, MLMultiArrayDataType::float32, 0.5f)}});
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
  // Multiply-adds ×2: the two convolutions, then per layer the four projections, the two attention
  // products and the 4d-wide MLP.
  double flops = 2 * (2 * positions * d * mels * 3 + positions * d * d * 3) +
                 layers * 2 * (4 * positions * d * d + 2 * positions * positions * d + 8 * positions * d * d);
  state.counters["flops_per_run"] = flops;
}

// The inputs of a step at kStepPosition over random caches; `beams` sequences share one encoder output.
std::vector<MLFeatureProvider> decoderStepInputs(const MLModel& model, size_t beams) {
  const int d = hyper(model, "n_text_state"), E = hyper(model, "n_text_layer") * d;
  const int positions = hyper(model, "n_audio_ctx");
  auto updateMask = std::make_shared<MLMultiArray>(std::vector<int>{1, kCacheLength}, MLMultiArrayDataType::int32);
  updateMask->data<int32_t>()[kStepPosition] = 1;
  auto padding = std::make_shared<MLMultiArray>(std::vector<int>{1, kCacheLength}, MLMultiArrayDataType::float16);
  for (int p = 0; p < kCacheLength; ++p) padding->data<Float16>()[p] = Float16(p <= kStepPosition ? 0.0f : -10000.0f);
  auto encoderOutput = randomArray({1, d, 1, positions}, MLMultiArrayDataType::float32, 1);
  std::vector<MLFeatureProvider> inputs;
  for (size_t beam = 0; beam < beams; ++beam)
    inputs.push_back(MLFeatureProvider(
        {{"input_ids", std::make_shared<MLMultiArray>(MLMultiArray::from({440 + static_cast<int>(beam)}, 1))},
         {"cache_length", std::make_shared<MLMultiArray>(MLMultiArray::from({kStepPosition}, 1))},
         {"key_cache", randomArray({1, E, 1, kCacheLength}, MLMultiArrayDataType::float16, 1)},
         {"value_cache", randomArray({1, E, 1, kCacheLength}, MLMultiArrayDataType::float16, 1)},
         {"kv_cache_update_mask", updateMask},
         {"encoder_output_embeds", encoderOutput},
         {"decoder_key_padding_mask", padding}}));
  return inputs;
}

void BM_TextDecoderStep(benchmark::State& state) {
  if (skipWithoutVariant(state)) return;
  auto model = load("TextDecoder.mlmodelc", unitsOf(state));
  const auto inputs = decoderStepInputs(*model, 1);
  model->prediction(inputs[0]);  // projects the encoder output once, as the first step of a window does
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs[0]));
}

// The cross-attention keys and values of one window's encoder output, as the transcription makes them
// after encoding: its contents are new each time (a new stamp), so every call projects them afresh.
void BM_CrossAttentionProjection(benchmark::State& state) {
  if (skipWithoutVariant(state)) return;
  auto model = load("TextDecoder.mlmodelc", unitsOf(state));
  const int d = hyper(*model, "n_text_state"), positions = hyper(*model, "n_audio_ctx");
  auto encoderOutput = randomArray({1, d, 1, positions}, MLMultiArrayDataType::float32, 1);
  const MLFeatureProvider inputs({{"encoder_output_embeds", encoderOutput}});
  for (auto _ : state) {
    encoderOutput->data<float>();  // renews the contents stamp
    model->prepareFor(inputs);
  }
  state.counters["flops_per_run"] = 2.0 * hyper(*model, "n_text_layer") * positions * d * 2 * d;
}

// One step of Arg(0) beams as one batch, on the fast path: its time against BM_TextDecoderBeamStep/1 is
// what the beams of a beam search cost beyond greedy decoding.
void BM_TextDecoderBeamStep(benchmark::State& state) {
  if (skipWithoutVariant(state)) return;
  auto model = load("TextDecoder.mlmodelc", MLComputeUnits::all);
  const auto inputs = decoderStepInputs(*model, static_cast<size_t>(state.range(0)));
  model->predictions(inputs);
  for (auto _ : state) benchmark::DoNotOptimize(model->predictions(inputs));
}

// Single-precision GEMM throughput at the encoder's MLP shape: what the encoder's arithmetic could reach.
void BM_Sgemm(benchmark::State& state) {
  const int m = 1500, k = static_cast<int>(state.range(0)), n = 4 * k;
  std::vector<float> a(size_t(m) * k, 0.5f), b(size_t(k) * n, 0.25f), c(size_t(m) * n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1, a.data(), k, b.data(), k, 0, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["flops_per_run"] = 2.0 * m * n * k;
}

// The named fields of /proc/self/smaps_rollup, in bytes, summed.
double smapsBytes(std::initializer_list<std::string_view> fields) {
  std::ifstream rollup("/proc/self/smaps_rollup");
  double total = 0;
  for (std::string line; std::getline(rollup, line);)
    for (std::string_view field : fields)
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
        total += std::stod(line.substr(field.size() + 1)) * 1024;  // "Private_Clean:    1234 kB"
  return total;
}

// Resident memory with all models of the variant loaded. Run it alone in its process.
void BM_ResidentAfterLoad(benchmark::State& state) {
  if (skipWithoutVariant(state)) return;
  std::vector<std::shared_ptr<MLModel>> models;
  for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc",
                           "TextDecoderContextPrefill.mlmodelc"})
    if (fs::exists(variantFolder() / name)) models.push_back(load(name));
  for (auto _ : state) benchmark::DoNotOptimize(models.data());
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  state.counters["rss_bytes"] = double(resident) * double(sysconf(_SC_PAGESIZE));
  state.counters["private_bytes"] = smapsBytes({"Private_Clean", "Private_Dirty"});
  if (const char* hold = std::getenv("VELTRAN_BENCH_HOLD_SECONDS")) {
    std::fprintf(stderr, "models loaded; holding them for %s s\n", hold);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(hold)));
  }
}

}  // namespace

// Wall-clock times: the work runs on several threads.
BENCHMARK(BM_MelSpectrogram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AudioEncoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextDecoderStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrossAttentionProjection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextDecoderBeamStep)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sgemm)->Arg(384)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResidentAfterLoad)->Iterations(1);
BENCHMARK_MAIN();
