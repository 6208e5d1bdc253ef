#pragma once
// AudioConverter turns the input device's buffers into 16 kHz mono 32-bit float samples: channels are
// averaged, then resampled with FFmpeg's resampler, whose filter state carries over between buffers.
// Created on the main thread before capture starts; afterwards used only by the capture thread.

#include "app/AudioInput.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

struct SwrContext;

namespace parlavo {

// Why the recorder could not prepare the conversion. name() is the case's name as logged.
class AudioRecorderError : public std::exception {
 public:
  enum class Code { formatError, converterError };
  explicit AudioRecorderError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override;  // "Failed to create audio format" / "... converter"
  std::string name() const;

 private:
  Code code_;
};

class AudioConverter {
 public:
  // Throws AudioRecorderError: formatError when the target format cannot be set up, converterError
  // when no conversion from `input` exists (no channels, no valid rate).
  AudioConverter(AudioFormat input, double targetRate);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // The most output frames a buffer of `frames` input frames may produce: truncate(frames × target ÷
  // input rate); none when that is zero, not finite or beyond 2^32 − 1 (such buffers are dropped).
  static std::optional<std::size_t> outputCapacity(std::size_t frames, double inputRate, double targetRate);

  // Converts one buffer of interleaved samples; at most outputCapacity frames come out (the resampler
  // keeps the rest for the next buffer). Empty when the buffer is dropped or the conversion fails.
  std::vector<float> convert(const float* interleaved, std::size_t frames);

 private:
  AudioFormat input_;
  double targetRate_;
  SwrContext* resampler_ = nullptr;
  std::vector<float> mono_;  // scratch for the mixdown
};

// The level shown while recording: min(rms × 5, 1), 0 for no samples.
float audioLevel(const std::vector<float>& samples);

}  // namespace parlavo
