#pragma once
// AudioProcessor turns audio files into 16 kHz mono float samples (read in bounded pieces, mixed down,
// resampled), cuts model windows, measures signal energy, and records live input. The file, window and
// energy operations are static and keep no state; live capture (AudioProcessing's instance operations)
// keeps the recorded samples and their energy history in the instance.
// Thread-safety: static operations may run on any thread. Live capture appends on the capture thread;
// audioSamples() and relativeEnergy() answer whole copies taken under a lock, safe from any thread.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine-support/runtime/MLMultiArray.h"
#include "engine/audio/AudioBuffer.h"
#include "engine/audio/AudioConverter.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioSampleStream.h"
#include "engine/audio/VoiceActivityDetector.h"
#include "engine/common/Constants.h"
#include "engine/common/WhisperError.h"

namespace veltran {

// How a multi-channel source becomes mono.
struct ChannelMode {
  enum class Kind { specificChannel, sumChannels };

  // Take the one channel at `index`; an index outside the source's channels takes channel 0.
  static ChannelMode specificChannel(int64_t index) { return {Kind::specificChannel, index, std::nullopt}; }
  // Add the listed channels (absent or empty: all) and rescale the sum to the loudest channel's peak.
  static ChannelMode sumChannels(std::optional<std::vector<int64_t>> indices = std::nullopt) {
    return {Kind::sumChannels, 0, std::move(indices)};
  }

  Kind kind = Kind::sumChannels;
  int64_t channelIndex = 0;                             // specificChannel
  std::optional<std::vector<int64_t>> channelIndices;  // sumChannels

  bool operator==(const ChannelMode&) const = default;
};
// {"specificChannel": {"_0": 1}}, {"sumChannels": {"_0": [0, 1]}}, {"sumChannels": {}} (no list).
void to_json(nlohmann::json& json, const ChannelMode& mode);
void from_json(const nlohmann::json& json, ChannelMode& mode);

struct AudioInputConfig {
  ChannelMode channelMode = ChannelMode::sumChannels();
  bool operator==(const AudioInputConfig&) const = default;
};

// Root mean square, largest and smallest magnitude of a signal.
struct SignalEnergy {
  float avg = 0;
  float max = 0;
  float min = 0;
};

// One entry per live buffer: relative energy (0…1) and the buffer's SignalEnergy.
struct AudioEnergyRecord {
  float rel = 0;
  float avg = 0;
  float max = 0;
  float min = 0;
};

// An audio input device; `id` is the capture library's device index.
struct AudioDevice {
  uint32_t id = 0;
  std::string name;
  bool operator==(const AudioDevice&) const = default;
};

using DeviceID = uint32_t;
// Receives the new 16 kHz mono samples of each captured buffer, on the capture thread.
using AudioBufferCallback = std::function<void(const std::vector<float>&)>;
// The samples of one file, or why it could not be loaded.
using AudioLoadOutcome = std::variant<std::vector<float>, WhisperError>;

// A device-RGB image whose pixel bytes are the raw bytes of a sample array: 8 bits per component,
// 32 bits per pixel, 32-bit little-endian pixels with premultiplied alpha first (bytes B, G, R, A).
struct WaveformImage {
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;
};

// The audio-processing interface the engine and the streaming transcriber use; AudioProcessor is the
// default implementation and a caller may supply another.
class AudioProcessing {
 public:
  virtual ~AudioProcessing() = default;

  // The samples [startAt, startAt + toLength) as a float32 array of shape [toLength], zero-padded;
  // nothing when startAt lies outside the samples.
  virtual std::optional<quorvane::MLMultiArray> padOrTrim(std::span<const float> fromArray, int64_t startAt,
                                                          int64_t toLength) = 0;

  // Devices with at least one input channel.
  virtual std::vector<AudioDevice> getAudioDevices() = 0;
  // True when a capture device can be opened.
  virtual bool requestRecordPermission() = 0;

  // Copies of every 16 kHz mono sample recorded since the last start, and the `rel` value per buffer.
  virtual std::vector<float> audioSamples() const = 0;
  virtual std::vector<float> relativeEnergy() const = 0;
  virtual int64_t relativeEnergyWindow() const = 0;
  virtual void setRelativeEnergyWindow(int64_t window) = 0;
  // Drops the oldest samples so that at most `keepingLast` remain.
  virtual void purgeAudioSamples(int64_t keepingLast) = 0;

  // Starts recording the device (absent: the default input) afresh; throws WhisperError when it cannot.
  virtual void startRecordingLive(std::optional<DeviceID> inputDeviceID, AudioBufferCallback callback) = 0;
  // Starts recording into a stream of per-buffer sample arrays; cancelling the stream stops recording.
  virtual std::shared_ptr<AudioSampleStream> startStreamingRecordingLive(std::optional<DeviceID> inputDeviceID) = 0;
  virtual void pauseRecording() = 0;
  // Resumes the paused recording of the same device, or starts one on another device; a given callback
  // replaces the stored one. Throws WhisperError when capture cannot start.
  virtual void resumeRecordingLive(std::optional<DeviceID> inputDeviceID, AudioBufferCallback callback) = 0;
  virtual void stopRecording() = 0;
  // While suppressed, captured samples are replaced by zeros; takes effect from the next buffer.
  virtual void setInputSuppressed(bool suppressed) = 0;
};

class AudioProcessor : public AudioProcessing {
 public:
  static constexpr int kSampleRate = int(Constants::sampleRate);
  static constexpr uint32_t kDefaultReadFrameSize = 1323000;
  static constexpr double kFloatArrayPieceSeconds = 600;
  static constexpr int64_t kArrayChunkSize = 1024;

  AudioProcessor();
  ~AudioProcessor() override;
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // ---- Files (AudioProcessorFiles.cpp) ----

  // The file's audio, or [startTime, endTime) of it, as a 16 kHz mono buffer. Throws WhisperError
  // (loadAudioFailed) for a missing, unreadable, damaged or audio-less file.
  static AudioBuffer loadAudio(const std::string& fromPath, const ChannelMode& channelMode = ChannelMode::sumChannels(),
                               std::optional<double> startTime = std::nullopt, std::optional<double> endTime = std::nullopt,
                               std::optional<uint32_t> maxReadFrameSize = std::nullopt);
  // The same on an open file; reads from startTime regardless of the file's read position.
  static AudioBuffer loadAudio(AudioFile& fromFile, const ChannelMode& channelMode = ChannelMode::sumChannels(),
                               std::optional<double> startTime = std::nullopt, std::optional<double> endTime = std::nullopt,
                               std::optional<uint32_t> maxReadFrameSize = std::nullopt);
  // loadAudio(fromPath) with all defaults, on another thread.
  static std::future<AudioBuffer> loadAudioAsync(const std::string& fromPath);
  // Every file loaded concurrently; one outcome per path, in the order of the paths.
  static std::vector<AudioLoadOutcome> loadAudio(const std::vector<std::string>& at,
                                                 const ChannelMode& channelMode = ChannelMode::sumChannels());
  // The file's 16 kHz mono samples, built from 600-second pieces. Throws like loadAudio.
  static std::vector<float> loadAudioAsFloatArray(const std::string& fromPath,
                                                  const ChannelMode& channelMode = ChannelMode::sumChannels(),
                                                  std::optional<double> startTime = std::nullopt,
                                                  std::optional<double> endTime = std::nullopt);

  // ---- Conversion (AudioProcessorConversion.cpp) ----

  // frameCount frames (absent: to the end) from the file's read position, mixed to mono and converted to
  // the target rate and channel count, reading at most maxReadFrameSize frames at a time. Nothing (after
  // logging why) on any failure.
  static std::optional<AudioBuffer> resampleAudio(AudioFile& fromFile, double toSampleRate, uint32_t channelCount,
                                                  const ChannelMode& channelMode = ChannelMode::sumChannels(),
                                                  std::optional<int64_t> frameCount = std::nullopt,
                                                  uint32_t maxReadFrameSize = kDefaultReadFrameSize);
  // The buffer converted to the target rate and channel count; nothing (after logging why) on failure.
  static std::optional<AudioBuffer> resampleAudio(const AudioBuffer& fromBuffer, double toSampleRate, uint32_t channelCount);
  // The whole buffer through a fresh converter, flushed; the result holds round(frames × rate ratio) frames.
  // Throws WhisperError (audioProcessingFailed).
  static AudioBuffer resampleBuffer(const AudioBuffer& buffer, AudioConverter& with);
  // A mono copy of the buffer made by the channel mode; nothing (after logging why) on failure.
  static std::optional<AudioBuffer> convertToMono(const AudioBuffer& buffer, const ChannelMode& mode);
  // The same into an existing mono buffer at the buffer's rate, so that a reader can reuse one; false
  // when `mono` has another format or too little capacity.
  static bool convertToMono(const AudioBuffer& buffer, const ChannelMode& mode, AudioBuffer& mono);
  // Channel 0's samples, copied chunkSize frames at a time; each copied piece is zeroed in the buffer.
  static std::vector<float> convertBufferToArray(AudioBuffer& buffer, int64_t chunkSize = kArrayChunkSize);
  // The same, appended to `samples`.
  static void appendBufferToArray(AudioBuffer& buffer, std::vector<float>& samples, int64_t chunkSize = kArrayChunkSize);

  // ---- Windows and energy (AudioProcessorEnergy.cpp) ----

  static std::optional<quorvane::MLMultiArray> padOrTrimAudio(std::span<const float> fromArray, int64_t startAt = 0,
                                                              int64_t toLength = 480000, bool saveSegment = false);
  std::optional<quorvane::MLMultiArray> padOrTrim(std::span<const float> fromArray, int64_t startAt,
                                                  int64_t toLength) override;
  static SignalEnergy calculateEnergy(std::span<const float> of);
  static float calculateAverageEnergy(std::span<const float> of);
  // Energy in decibels relative to `relativeTo` (absent: 0.001), mapped onto 0…1.
  static float calculateRelativeEnergy(std::span<const float> of, std::optional<float> relativeTo);
  // Whether each of chunkCount frames (with overlap) has a root mean square above the threshold.
  static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> of, int64_t chunkCount,
                                                          int64_t frameLengthSamples, int64_t frameOverlapSamples,
                                                          float energyThreshold);
  // Whether any recent relative energy value (one per 0.1 s) exceeds the threshold.
  static bool isVoiceDetected(std::span<const float> in, float nextBufferInSeconds, float silenceThreshold);
  // The sample ranges the standard energy detector finds active.
  static std::vector<IndexRange> calculateNonSilentChunks(std::span<const float> in);

  // ---- Live capture (AudioProcessorCapture.cpp) ----

  std::vector<AudioDevice> getAudioDevices() override;
  bool requestRecordPermission() override;
  std::vector<float> audioSamples() const override;
  std::vector<AudioEnergyRecord> audioEnergy() const;
  std::vector<float> relativeEnergy() const override;
  int64_t relativeEnergyWindow() const override;
  void setRelativeEnergyWindow(int64_t window) override;
  void purgeAudioSamples(int64_t keepingLast) override;
  void startRecordingLive(std::optional<DeviceID> inputDeviceID, AudioBufferCallback callback) override;
  std::shared_ptr<AudioSampleStream> startStreamingRecordingLive(std::optional<DeviceID> inputDeviceID) override;
  void pauseRecording() override;
  void resumeRecordingLive(std::optional<DeviceID> inputDeviceID, AudioBufferCallback callback) override;
  void stopRecording() override;
  void setInputSuppressed(bool suppressed) override;
  bool isInputSuppressed() const;
  std::optional<DeviceID> lastInputDevice() const;
  // Capture buffer size in frames of the device's rate; read when capture starts.
  int64_t minBufferLength() const;
  void setMinBufferLength(int64_t frames);

  // The raw bytes of the samples as a width × height image; bytes beyond the samples are 0 (transparent).
  static WaveformImage createWaveformImage(std::span<const float> fromAudio, int64_t width, int64_t height);

 private:
  struct LiveCapture;
  std::shared_ptr<LiveCapture> live_;
};

}  // namespace veltran

template <>
struct std::hash<veltran::AudioDevice> {
  size_t operator()(const veltran::AudioDevice& device) const noexcept {
    return std::hash<uint32_t>()(device.id) * 31 + std::hash<std::string>()(device.name);
  }
};
