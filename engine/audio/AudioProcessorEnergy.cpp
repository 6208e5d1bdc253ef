// AudioProcessor: model windows, signal energy and the waveform image.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine-support/base/Logging.h"
#include "engine/audio/AudioProcessor.h"
#include "engine/audio/VectorMath.h"

namespace veltran {

using quorvane::Logging;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
namespace vm = vectormath;

namespace {
constexpr float kDefaultReferenceEnergy = 0.001f;
constexpr float kSmallestReferenceEnergy = 1e-8f;
constexpr float kSecondsPerEnergyValue = 0.1f;
constexpr size_t kMinimumEnergyValuesChecked = 10;
}  // namespace

std::optional<MLMultiArray> AudioProcessor::padOrTrimAudio(std::span<const float> fromArray, int64_t startAt,
                                                           int64_t toLength, bool /*saveSegment*/) {
  // An empty array is rejected too, since even startAt 0 is then outside it.
  if (startAt < 0 || startAt >= int64_t(fromArray.size())) {
    Logging::error("startIndex is outside the buffer size");
    return std::nullopt;
  }
  MLMultiArray window({int(toLength)}, MLMultiArrayDataType::float32);
  // Limits the copy to the samples left after startAt. With 100 samples, startAt 90 and toLength
  // 30, 10 are copied and the last 20 elements of the window are not written here.
  size_t count = size_t(std::min<int64_t>(toLength, int64_t(fromArray.size()) - startAt));
  std::copy_n(fromArray.data() + startAt, count, window.data<float>());
  return window;
}

std::optional<MLMultiArray> AudioProcessor::padOrTrim(std::span<const float> fromArray, int64_t startAt,
                                                      int64_t toLength) {
  return padOrTrimAudio(fromArray, startAt, toLength);
}

SignalEnergy AudioProcessor::calculateEnergy(std::span<const float> of) {
  return {vm::rootMeanSquare(of.data(), of.size()), vm::maxMagnitude(of.data(), of.size()),
          vm::minMagnitude(of.data(), of.size())};
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> of) { return vm::rootMeanSquare(of.data(), of.size()); }

// Places the RMS on a decibel scale where the reference is 0 and full scale (RMS 1) is 1. With the
// default reference, -60 dB, an RMS of 0.1 is -20 dB and gives (-20 + 60) / 60, about 0.67.
float AudioProcessor::calculateRelativeEnergy(std::span<const float> of, std::optional<float> relativeTo) {
  float rms = vm::rootMeanSquare(of.data(), of.size());
  // The lower limit keeps the logarithm finite when the given reference is zero or negative.
  float reference = relativeTo ? std::max(*relativeTo, kSmallestReferenceEnergy) : kDefaultReferenceEnergy;
  float decibels = 20 * std::log10(rms);
  float referenceDecibels = 20 * std::log10(reference);
  float relative = (decibels - referenceDecibels) / (0 - referenceDecibels);
  // An RMS and a reference of exactly 1 give 0 / 0. This test has to come before the clamp, which
  // would pass NaN through. Plain silence gives minus infinity instead, which the clamp turns into
  // 0.
  if (std::isnan(relative)) return 0;
  return std::clamp(relative, 0.0f, 1.0f);
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> of, int64_t chunkCount,
                                                                 int64_t frameLengthSamples, int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
  int64_t count = int64_t(of.size());
  // A negative chunkCount gives an empty result instead of a huge size.
  std::vector<bool> active(size_t(std::max<int64_t>(chunkCount, 0)));
  for (int64_t i = 0; i < chunkCount; ++i) {
    int64_t start = std::min(i * frameLengthSamples, count);
    // Each chunk reaches frameOverlapSamples into the next one: with a length of 1600 and an
    // overlap of 160, chunk 1 covers samples 1600 up to 3360. Both ends are capped at the sample
    // count, so late chunks shrink or become empty.
    int64_t end = std::min(start + frameLengthSamples + frameOverlapSamples, count);
    active[size_t(i)] = vm::rootMeanSquare(of.data() + start, size_t(end - start)) > energyThreshold;
  }
  return active;
}

bool AudioProcessor::isVoiceDetected(std::span<const float> in, float nextBufferInSeconds, float silenceThreshold) {
  size_t wanted = size_t(std::max(0.0f, std::trunc(nextBufferInSeconds / kSecondsPerEnergyValue)));
  size_t taken = std::min(wanted, in.size());
  std::span<const float> recent = in.last(taken);
  // Of the recent values, the newest 10 (one second) are left out once there are more than 20.
  size_t checked = std::min(taken, std::max(kMinimumEnergyValuesChecked, taken > 10 ? taken - 10 : 0));
  return std::any_of(recent.begin(), recent.begin() + checked, [&](float energy) { return energy > silenceThreshold; });
}

std::vector<IndexRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> in) {
  return EnergyVAD().calculateActiveChunks(in);
}

WaveformImage AudioProcessor::createWaveformImage(std::span<const float> fromAudio, int64_t width, int64_t height) {
  WaveformImage image;
  if (width <= 0 || height <= 0) return image;
  image.width = width;
  image.height = height;
  image.bytesPerRow = width * 4;
  image.pixels.assign(size_t(image.bytesPerRow * height), 0);
  // Each sample's four bytes fill one pixel, in order, until samples or pixels run out; pixels
  // left over stay zero. A 100 by 50 image takes at most 5000 samples.
  if (!fromAudio.empty())
    std::memcpy(image.pixels.data(), fromAudio.data(), std::min(image.pixels.size(), fromAudio.size_bytes()));
  return image;
}

}  // namespace veltran
