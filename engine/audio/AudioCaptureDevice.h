#pragma once
// AudioCaptureDevice is one open PortAudio input stream: the live-capture "engine" of AudioProcessor.
// It delivers channel 0 of every captured buffer, at the device's own rate, to a handler on PortAudio's
// capture thread. The static helpers list input devices and probe whether capture can be opened.
// Thread-safety: start/pause run on the owner's thread; the handler runs on the capture thread and must
// not start, pause or destroy the device. Destroying the device stops the stream and waits for the handler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltran {

class AudioCaptureDevice {
 public:
  using BufferHandler = std::function<void(const float* samples, size_t frames)>;

  // Opens the device (absent or unknown: the default input) for frames-per-buffer captured frames.
  // Throws WhisperError (audioProcessingFailed) when there is no usable input.
  AudioCaptureDevice(std::optional<uint32_t> deviceID, uint32_t framesPerBuffer, BufferHandler handler);
  ~AudioCaptureDevice();
  AudioCaptureDevice(const AudioCaptureDevice&) = delete;
  AudioCaptureDevice& operator=(const AudioCaptureDevice&) = delete;

  double sampleRate() const { return sampleRate_; }
  // Starts or restarts capture; throws WhisperError (audioProcessingFailed) naming the device and cause.
  void start();
  // Stops capture after the buffers in flight; start() resumes it.
  void pause();

  // (id, name) of every device with at least one input channel; empty (after logging) on failure.
  static std::vector<std::pair<uint32_t, std::string>> inputDevices();
  // Whether the default input can be opened for capture.
  static bool canOpenDefaultInput();

 private:
  friend struct CaptureCallback;
  // Hands channel 0 of one interleaved buffer to the handler.
  void deliver(const float* interleaved, size_t frames);

  void* stream_ = nullptr;
  std::string deviceName_;
  double sampleRate_ = 0;
  int channelCount_ = 1;
  BufferHandler handler_;
  std::vector<float> channelZero_;
};

}  // namespace veltran
