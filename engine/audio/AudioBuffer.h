#pragma once
// AudioBuffer holds a stretch of 32-bit float audio, one contiguous plane per channel (non-interleaved),
// with a fixed frame capacity and a settable frame length: the unit that file reading, channel mixing and
// resampling pass between each other. A buffer owns its samples; it is move-only.
// Not thread-safe: one writer at a time, or readers only.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

namespace veltran {

// Sample rate and channel count of float, non-interleaved audio.
struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;

  // The standard float, non-interleaved format; nothing for a non-positive rate or zero channels.
  static std::optional<AudioFormat> standard(double sampleRate, uint32_t channelCount);

  bool operator==(const AudioFormat&) const = default;
};

class AudioBuffer {
 public:
  // A zero-filled buffer of frame length 0; nothing when the format is invalid or the memory cannot be had.
  static std::optional<AudioBuffer> create(const AudioFormat& format, uint32_t frameCapacity);

  AudioBuffer(AudioBuffer&&) noexcept = default;
  AudioBuffer& operator=(AudioBuffer&&) noexcept = default;
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Requires: length <= frameCapacity(); a larger value is clamped to the capacity.
  void setFrameLength(uint32_t length);

  // The whole capacity of one channel. Requires: channel < channelCount.
  float* channelData(uint32_t channel) { return samples_.get() + size_t(channel) * frameCapacity_; }
  const float* channelData(uint32_t channel) const { return samples_.get() + size_t(channel) * frameCapacity_; }
  // The first frameLength() samples of one channel. Requires: channel < channelCount.
  std::span<const float> channel(uint32_t channel) const { return {channelData(channel), frameLength_}; }

  // Raises the capacity to at least frameCapacity frames, keeping the contents, and answers whether it
  // could. Large buffers grow in place through the system allocator (remapped pages, not copies), so
  // growing as audio arrives costs no second copy. Frames past the old capacity are unspecified until
  // written.
  bool growCapacity(uint32_t frameCapacity);

  // Appends frameCount frames of source, from startingFrame, to the end of this buffer and answers
  // whether it did. A format mismatch, or a source shorter than startingFrame + frameCount, answers false;
  // a count larger than the free capacity is reduced to fit.
  bool appendContents(const AudioBuffer& source, uint32_t startingFrame, uint32_t frameCount);

 private:
  struct FreeSamples {
    void operator()(float* samples) const { std::free(samples); }
  };
  AudioBuffer(const AudioFormat& format, uint32_t frameCapacity, float* samples);

  AudioFormat format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  // Channel c occupies [c × capacity, (c + 1) × capacity). Allocated zeroed with calloc, which for large
  // buffers maps fresh zero pages instead of writing zeros.
  std::unique_ptr<float[], FreeSamples> samples_;
};

}  // namespace veltran
