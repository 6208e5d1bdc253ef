#pragma once
// AudioRecorder captures the default microphone while a dictation runs and hands back everything it
// heard as 16 kHz mono 32-bit float samples; while recording it publishes the input level every 0.05 s.
// Each recording opens a fresh AudioInput. The capture thread converts each buffer and appends it to
// the AudioSampleCollector, the only state it shares with the main thread; everything else, the
// observable properties included, lives on the main thread.

#include "app/AudioInput.h"
#include "engine/audio/AudioBuffer.h"
#include "engine/audio/AudioConverter.h"
#include "engine/common/Constants.h"

#include <QObject>
#include <QTimer>

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The level shown while recording: min(rms × 5, 1), 0 for no samples.
float audioLevel(std::span<const float> samples);

// Converted samples in capture order and the latest buffer's level. Thread-safe.
class AudioSampleCollector {
 public:
  void append(std::span<const float> samples, float level);
  // Empties the samples (keeping their storage) and sets the level to 0.
  void reset();
  // Returns the samples and empties them (keeping the storage); the level becomes 0.
  std::vector<float> drain();
  float latestLevel() const;

 private:
  mutable std::mutex lock_;
  std::vector<float> samples_;
  float latestLevel_ = 0;
};

// The capture thread's work on each buffer: resample to 16 kHz, measure, append. At the end of a
// recording flush() appends what the resampler still holds, so the last milliseconds are kept.
class AudioTap {
 public:
  // Throws AudioRecorderError when no conversion from `inputRate` exists.
  AudioTap(double inputRate, AudioSampleCollector& collector);
  void process(const float* samples, std::size_t frames);
  void flush();

 private:
  void convertInto(const veltran::AudioBuffer* input);

  std::unique_ptr<veltran::AudioConverter> converter_;
  AudioSampleCollector& collector_;
  std::optional<veltran::AudioBuffer> input_;
  std::optional<veltran::AudioBuffer> output_;
};

class AudioRecorder : public QObject {
  Q_OBJECT
 public:
  using InputFactory = std::function<std::unique_ptr<AudioInput>()>;
  static constexpr double kSampleRate = veltran::Constants::sampleRate;
  static constexpr std::size_t kTapFrames = 1024;
  static constexpr int kLevelIntervalMs = 50;

  // `makeInput` opens the capture session of one recording; the default input device by default.
  explicit AudioRecorder(InputFactory makeInput = nullptr, QObject* parent = nullptr);
  ~AudioRecorder() override;

  // Starts capturing; does nothing when already recording. Throws AudioRecorderError, or
  // AudioInputError when the audio system cannot start; nothing changes then.
  void startRecording();
  // Ends the recording and returns its samples; empty, changing nothing, when not recording.
  std::vector<float> stopRecording();

  bool isRecording() const { return isRecording_; }
  float audioLevel() const { return audioLevel_; }

 signals:
  void isRecordingChanged(bool isRecording);
  // Emitted at every publication of the level, even when the value is unchanged.
  void audioLevelChanged(float level);

 private:
  void setAudioLevel(float level);
  void setRecording(bool recording);

  InputFactory makeInput_;
  std::unique_ptr<AudioInput> audioEngine_;
  std::unique_ptr<AudioTap> tap_;
  AudioSampleCollector collector_;
  QTimer levelPollTimer_;
  bool isRecording_ = false;
  float audioLevel_ = 0;
};

}  // namespace parlavo
