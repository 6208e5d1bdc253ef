/*
 * Mixes interleaved input down to mono and resamples it with libswresample, and measures the
 * loudness of a block of samples. Because one resampler context serves the converter's whole life,
 * buffers must come from a single stream and in order. The output size is bounded beforehand, and
 * what does not fit stays inside the resampler.
 */
#include "app/AudioConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace parlavo {
namespace {

// An rms of 0.1 gives a level of 0.5, and 0.2 or more gives full scale.
constexpr float kLevelGain = 5.0f;

}  // namespace

const char* AudioRecorderError::what() const noexcept {
  return code_ == Code::formatError ? "Failed to create audio format" : "Failed to create audio converter";
}

std::string AudioRecorderError::name() const { return code_ == Code::formatError ? "formatError" : "converterError"; }

AudioConverter::AudioConverter(AudioFormat input, double targetRate) : input_(input), targetRate_(targetRate) {
  // Written as a negated range test so that NaN is rejected too; the upper bound keeps the cast to
  // int below valid.
  if (!(targetRate >= 1 && targetRate <= INT32_MAX)) throw AudioRecorderError(AudioRecorderError::Code::formatError);
  if (input.channels < 1 || !(input.sampleRate >= 1 && input.sampleRate <= INT32_MAX))
    throw AudioRecorderError(AudioRecorderError::Code::converterError);
  // Both sides are mono because convert averages the channels before the resampler sees them.
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&resampler_, &mono, AV_SAMPLE_FMT_FLT, int(targetRate), &mono, AV_SAMPLE_FMT_FLT,
                          int(input.sampleRate), 0, nullptr) < 0 ||
      swr_init(resampler_) < 0) {
    // A constructor that throws never reaches its destructor, so the context is released here.
    swr_free(&resampler_);
    throw AudioRecorderError(AudioRecorderError::Code::converterError);
  }
}

AudioConverter::~AudioConverter() { swr_free(&resampler_); }

std::optional<std::size_t> AudioConverter::outputCapacity(std::size_t frames, double inputRate, double targetRate) {
  // 1024 frames from 48000 to 16000 Hz give 341.33, so 341. A single frame gives 0 and therefore
  // no capacity.
  double capacity = std::trunc(double(frames) * targetRate / inputRate);
  if (!std::isfinite(capacity) || capacity <= 0 || capacity > double(UINT32_MAX)) return std::nullopt;
  return std::size_t(capacity);
}

std::vector<float> AudioConverter::convert(const float* interleaved, std::size_t frames) {
  auto capacity = outputCapacity(frames, input_.sampleRate, targetRate_);
  if (!capacity) return {};
  const std::size_t channels = std::size_t(input_.channels);
  // Resizing the member reuses its storage from one buffer to the next.
  mono_.resize(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const float* samples = interleaved + frame * channels;
    float sum = 0;
    for (std::size_t channel = 0; channel < channels; ++channel) sum += samples[channel];
    mono_[frame] = sum / float(channels);
  }
  std::vector<float> output(*capacity);
  auto* out = reinterpret_cast<uint8_t*>(output.data());
  auto* in = reinterpret_cast<const uint8_t*>(mono_.data());
  int produced = swr_convert(resampler_, &out, int(std::min<std::size_t>(*capacity, INT32_MAX)), &in, int(frames));
  if (produced < 0) return {};
  // The filter can hold samples back, so fewer frames than the capacity may arrive; the unused
  // zeros are cut off.
  output.resize(std::size_t(produced));
  return output;
}

float audioLevel(const std::vector<float>& samples) {
  double sumOfSquares = 0;
  for (float sample : samples) sumOfSquares += double(sample) * sample;
  // Dividing by at least 1 avoids 0/0, which would yield NaN for an empty block.
  double rms = std::sqrt(sumOfSquares / double(std::max<std::size_t>(samples.size(), 1)));
  return float(std::min(rms * kLevelGain, 1.0));
}

}  // namespace parlavo
