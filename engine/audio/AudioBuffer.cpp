/*
 * Manages planar float storage in which a channel's start depends on the capacity, so growing has
 * to shift planes as well as enlarge the block. The frame length starts at 0 and stays at or below
 * the capacity; appends and growth both rely on that.
 */
#include "engine/audio/AudioBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine-support/base/Logging.h"

namespace veltran {

using quorvane::Logging;

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, uint32_t channelCount) {
  // The negated comparison refuses NaN along with zero and negative rates; infinity would pass it,
  // hence isfinite.
  if (!(sampleRate > 0) || !std::isfinite(sampleRate) || channelCount == 0) return std::nullopt;
  return AudioFormat{sampleRate, channelCount};
}

AudioBuffer::AudioBuffer(const AudioFormat& format, uint32_t frameCapacity, float* samples)
    : format_(format), frameCapacity_(frameCapacity), samples_(samples) {}

std::optional<AudioBuffer> AudioBuffer::create(const AudioFormat& format, uint32_t frameCapacity) {
  if (!AudioFormat::standard(format.sampleRate, format.channelCount)) return std::nullopt;
  size_t count = size_t(format.channelCount) * frameCapacity;
  // At least one element is requested, since calloc may answer null for zero bytes and a capacity
  // of 0 would then look like a failed allocation.
  auto* samples = static_cast<float*>(std::calloc(std::max<size_t>(count, 1), sizeof(float)));
  if (!samples) return std::nullopt;
  return AudioBuffer(format, frameCapacity, samples);
}

bool AudioBuffer::growCapacity(uint32_t frameCapacity) {
  if (frameCapacity <= frameCapacity_) return true;
  size_t channels = format_.channelCount;
  auto* grown = static_cast<float*>(std::realloc(samples_.get(), channels * frameCapacity * sizeof(float)));
  // On failure the old block is still valid and owned, so the buffer is unchanged. On success the
  // old pointer is dead and must be released, not freed, before the new one is adopted.
  if (!grown) return false;
  (void)samples_.release();
  samples_.reset(grown);
  // Channel c moves from c × old capacity to c × new capacity; the last channel first, so that no
  // channel is overwritten before it has moved.
  for (size_t c = channels; c-- > 1;)
    std::memmove(grown + c * frameCapacity, grown + c * frameCapacity_, size_t(frameLength_) * sizeof(float));
  // Stored last because the moves need the old capacity: growing from 100 to 150 frames takes
  // channel 1 from sample 100 to 150.
  frameCapacity_ = frameCapacity;
  return true;
}

void AudioBuffer::setFrameLength(uint32_t length) { frameLength_ = std::min(length, frameCapacity_); }

bool AudioBuffer::appendContents(const AudioBuffer& source, uint32_t startingFrame, uint32_t frameCount) {
  if (source.format_ != format_) {
    Logging::debug("Format mismatch");
    return false;
  }
  // Summed in 64 bits, since a large startingFrame plus frameCount could wrap in 32 and pass.
  if (uint64_t(source.frameLength_) < uint64_t(startingFrame) + frameCount) {
    Logging::error("Insufficient audio in buffer");
    return false;
  }
  uint32_t freeFrames = frameCapacity_ - frameLength_;
  if (freeFrames < frameCount) {
    Logging::debug("Insufficient space in buffer, reducing frame count to fit");
    frameCount = freeFrames;
  }
  // Every channel is appended so that multi-channel buffers stay aligned.
  for (uint32_t c = 0; c < format_.channelCount; ++c)
    std::copy_n(source.channelData(c) + startingFrame, frameCount, channelData(c) + frameLength_);
  frameLength_ += frameCount;
  return true;
}

}  // namespace veltran
