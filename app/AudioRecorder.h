#pragma once
// AudioRecorder captures the default microphone while a dictation runs and hands back everything it
// heard as 16 kHz mono 32-bit float samples; while recording it publishes the input level every 0.05 s.
// Each recording opens a fresh AudioInput. The capture thread converts each buffer and appends it to
// the AudioSampleCollector, the only state it shares with the main thread; everything else, the
// observable properties included, lives on the main thread.

#include "app/AudioConverter.h"
#include "app/AudioInput.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace parlavo {

// Converted samples in capture order and the latest buffer's level. Thread-safe.
class AudioSampleCollector {
 public:
  void append(const std::vector<float>& samples, float level);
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

// The per-buffer work of the capture thread: convert, measure, append. A buffer the converter drops
// leaves the collector unchanged; one converted to nothing sets the level to 0.
void installAudioTap(AudioInput& input, AudioConverter& converter, AudioSampleCollector& collector);

class AudioRecorder : public QObject {
  Q_OBJECT
 public:
  using InputFactory = std::function<std::unique_ptr<AudioInput>()>;
  static constexpr double kSampleRate = 16000;
  static constexpr std::size_t kTapFrames = 1024;
  static constexpr int kLevelIntervalMs = 50;

  // `makeInput` opens the capture session of one recording; PortAudio's default input by default.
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
  std::unique_ptr<AudioConverter> converter_;
  AudioSampleCollector collector_;
  QTimer levelPollTimer_;
  bool isRecording_ = false;
  float audioLevel_ = 0;
};

}  // namespace parlavo
