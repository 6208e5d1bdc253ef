#pragma once
// AudioConverter changes the sample rate and channel count of float, non-interleaved audio with
// libswresample. It keeps the filter's history between calls, so a stream converted buffer by buffer
// (a file in pieces, live capture) has no seams; flush() releases the filter's tail at the end.
// Owns its resampler; move-only; one caller at a time.

#include <cstdint>
#include <memory>

#include "engine/audio/AudioBuffer.h"

struct SwrContext;

namespace veltran {

class AudioConverter {
 public:
  // Nothing when libswresample cannot convert between the two formats.
  static std::unique_ptr<AudioConverter> create(const AudioFormat& inputFormat, const AudioFormat& outputFormat);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const AudioFormat& inputFormat() const { return inputFormat_; }
  const AudioFormat& outputFormat() const { return outputFormat_; }

  // Feeds the input's frames and appends the frames the filter yields so far to the end of output, at most
  // its free capacity (the rest stays in the filter). Answers the frames appended.
  // Requires: input has inputFormat() and output has outputFormat(). Throws WhisperError on a libswresample error.
  uint32_t convert(const AudioBuffer& input, AudioBuffer& output);
  // Appends the filter's remaining frames to output, as far as its free capacity allows.
  uint32_t flush(AudioBuffer& output);
  // Output frames the filter would give for `inputFrames` more input frames, flush included (an upper bound).
  int64_t maxOutputFrames(int64_t inputFrames) const;

 private:
  AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, SwrContext* resampler);
  uint32_t run(const AudioBuffer* input, AudioBuffer& output);

  AudioFormat inputFormat_;
  AudioFormat outputFormat_;
  SwrContext* resampler_;
};

}  // namespace veltran
