// Audio loading and energy: loading a 10-minute 44.1 kHz stereo file to 16 kHz mono against the ffmpeg
// command line doing the same conversion (the peer), and the energy kernels against plain scalar loops.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/audio/AudioProcessor.h"

namespace {

// A 10-minute stereo tone, made once per run in a fresh temporary folder.
const std::string& tenMinuteFile() {
  // Built on the first call and then reused, so both loading benchmarks read the same file.
  static const std::string path = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "veltran-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `folder` holds the real name afterwards.
    if (!mkdtemp(folder.data())) std::abort();
    std::string file = folder + "/ten-minutes.wav";
    std::string command = "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=600 -ac 2 -c:a "
                          "pcm_s16le '" + file + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return file;
  }();
  return path;
}

void BM_LoadTenMinutes(benchmark::State& state) {
  for (auto _ : state) {
    auto samples = veltran::AudioProcessor::loadAudioAsFloatArray(tenMinuteFile());
    benchmark::DoNotOptimize(samples.data());
  }
  // Counts input frames, not output samples: 600 s × 44100 = 26,460,000 per iteration. The peer
  // uses the same count, so their rates compare directly.
  state.SetItemsProcessed(state.iterations() * 600 * 44100);
}

void BM_LoadTenMinutesFfmpegPeer(benchmark::State& state) {
  // Raw floats go to /dev/null, which keeps disk writes out of the measurement.
  std::string command = "ffmpeg -v error -i '" + tenMinuteFile() + "' -ac 1 -ar 16000 -f f32le -y /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  state.SetItemsProcessed(state.iterations() * 600 * 44100);
}

std::vector<float> window() {
  // 30 s at 16 kHz: 30 × 16000 = 480000.
  std::vector<float> samples(480000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(std::sin(0.01 * double(i)));
  return samples;
}

void BM_EnergyKernels(benchmark::State& state) {
  std::vector<float> samples = window();
  for (auto _ : state) benchmark::DoNotOptimize(veltran::AudioProcessor::calculateEnergy(samples));
  state.SetItemsProcessed(state.iterations() * samples.size());
}

void BM_EnergyScalarReference(benchmark::State& state) {
  std::vector<float> samples = window();
  for (auto _ : state) {
    // The sum is a double because adding 480000 small squares in a float would lose precision.
    double sum = 0;
    // Magnitudes are never negative, so the peak can start at 0, while the minimum starts at
    // infinity so that the first sample replaces it.
    float peak = 0, least = INFINITY;
    for (float s : samples) {
      sum += double(s) * s;
      peak = std::max(peak, std::fabs(s));
      least = std::min(least, std::fabs(s));
    }
    // Root mean square, peak and minimum are all used in the result, so the compiler cannot drop
    // any part of the loop.
    benchmark::DoNotOptimize(std::sqrt(sum / double(samples.size())) + peak + least);
  }
  state.SetItemsProcessed(state.iterations() * samples.size());
}

}  // namespace

BENCHMARK(BM_LoadTenMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTenMinutesFfmpegPeer)->Unit(benchmark::kMillisecond);
// This and the scalar reference run over identical samples, so the ratio of their times is the
// kernels' speedup.
BENCHMARK(BM_EnergyKernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnergyScalarReference)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
