// Times the CPU runtime on a variant folder named by VELTRAN_BENCH_MODEL_FOLDER (skipped when unset):
// one mel spectrogram, one encoder prediction and one decoder step at several cache fill levels.
// Ratios against peers are computed by the benchmark scripts from these numbers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "engine-support/runtime/MLModel.h"

namespace fs = std::filesystem;
using quorvane::Float16;
using quorvane::MLFeatureProvider;
using quorvane::MLModel;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {

constexpr float kMaskedOut = -10000.0f;

// Takes shape and element type from the model's own description, so the same code fits variants of
// different sizes. The input must be declared with a shape constraint, which is dereferenced
// unchecked.
std::shared_ptr<MLMultiArray> zeros(const MLModel& model, const std::string& input) {
  const auto& feature = model.modelDescription().inputDescriptionsByName.at(input);
  return std::make_shared<MLMultiArray>(*feature.shapeConstraint, feature.dataType);
}

void predictLoop(benchmark::State& state, MLModel& model, const MLFeatureProvider& inputs) {
  // Outputs are discarded and never fed back into the inputs, so a decoder step repeats at the
  // same cache position however many iterations run.
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(inputs, {}));
}

// Inputs of a decoder step at `position`: positions 0 … position open, the update at `position`.
MLFeatureProvider decoderStep(MLModel& decoder, const std::shared_ptr<MLMultiArray>& encoderOutput, int position) {
  MLFeatureProvider inputs;
  // These inputs start as zeros and only the entries that differ are written below, so the rest of
  // each array has to be zero. The encoder output is set separately because it carries real data.
  for (const char* name : {"input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask",
                           "decoder_key_padding_mask"})
    inputs.set(name, zeros(decoder, name));
  inputs.featureValue("input_ids")->data<int32_t>()[0] = 50364;
  inputs.featureValue("cache_length")->data<int32_t>()[0] = position;
  // The position is a raw index here, so it must be below the mask's element count.
  inputs.featureValue("kv_cache_update_mask")->data<int32_t>()[position] = 1;
  auto padding = inputs.featureValue("decoder_key_padding_mask");
  // With 224 entries, position 100 leaves 0 to 100 at zero and masks 101 to 223, while position
  // 223 masks nothing.
  for (size_t p = static_cast<size_t>(position) + 1; p < padding->count(); ++p)
    padding->data<Float16>()[p] = Float16(kMaskedOut);
  inputs.set("encoder_output_embeds", encoderOutput);
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  const char* folderVariable = std::getenv("VELTRAN_BENCH_MODEL_FOLDER");
  if (!folderVariable) {
    std::cout << "VELTRAN_BENCH_MODEL_FOLDER is not set: no variant folder to time, runtime benchmarks skipped\n";
    return 0;
  }
  const fs::path folder = folderVariable;
  auto mel = MLModel::load(folder / "MelSpectrogram.mlmodelc");
  auto encoder = MLModel::load(folder / "AudioEncoder.mlmodelc");
  auto decoder = MLModel::load(folder / "TextDecoder.mlmodelc");

  MLFeatureProvider melInputs({{"audio", zeros(*mel, "audio")}});
  // The remainder scatters samples over 0 to 0.0995 without a random generator, so every run times
  // the same audio: i = 1 gives 7919 % 200 = 119, hence 0.0595.
  for (size_t i = 0; i < melInputs.featureValue("audio")->count(); ++i)
    melInputs.featureValue("audio")->data<float>()[i] = 0.1f * static_cast<float>((i * 7919) % 200) / 200.0f;
  // The mel output feeds the encoder and the encoder output feeds the decoder. Both predictions
  // run once here, outside the timed loops.
  MLFeatureProvider encoderInputs({{"melspectrogram_features", mel->prediction(melInputs, {}).featureValue("melspectrogram_features")}});
  auto encoderOutput = encoder->prediction(encoderInputs, {}).featureValue("encoder_output_embeds");

  // The lambdas hold references to main's locals, which is sound because the benchmarks run before
  // main returns.
  benchmark::RegisterBenchmark("MelSpectrogram", [&](benchmark::State& s) { predictLoop(s, *mel, melInputs); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AudioEncoder", [&](benchmark::State& s) { predictLoop(s, *encoder, encoderInputs); })
      ->Unit(benchmark::kMillisecond);
  for (int position : {0, 100, 223}) {
    // Each position's inputs are shared and captured by value below, since this variable is gone
    // by the time the registered benchmark runs.
    auto inputs = std::make_shared<MLFeatureProvider>(decoderStep(*decoder, encoderOutput, position));
    benchmark::RegisterBenchmark(("TextDecoderStep/position:" + std::to_string(position)).c_str(),
                                 [&, inputs](benchmark::State& s) { predictLoop(s, *decoder, *inputs); })
        ->Unit(benchmark::kMillisecond);
  }
  // A benchmark filter takes effect only from here on, so the models are loaded and the inputs
  // prepared even when it selects little.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
