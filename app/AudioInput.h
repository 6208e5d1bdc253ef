#pragma once
// AudioInput is one capture session on the default input device: mono 32-bit float buffers at the
// device's own rate. CaptureDeviceInput is the real one, over the engine's PortAudio capture device. The
// recorder creates one per recording and owns it; the buffer handler runs on the audio system's thread,
// everything else on the caller's thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>

namespace veltran {
class AudioCaptureDevice;
}

namespace parlavo {

// A failure of the audio system itself (no input device, device busy); what() says which.
class AudioInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioInput {
 public:
  // Receives `frames` mono samples.
  using BufferHandler = std::function<void(const float* samples, std::size_t frames)>;
  virtual ~AudioInput() = default;
  virtual double sampleRate() const = 0;
  // Begins capture with buffers of `framesPerBuffer` frames. Throws AudioInputError.
  virtual void start(std::size_t framesPerBuffer, BufferHandler handler) = 0;
  // Ends capture; the handler is not running and will not run again once this returns.
  virtual void stop() = 0;
};

class CaptureDeviceInput final : public AudioInput {
 public:
  // Opens the default input device. Throws AudioInputError.
  CaptureDeviceInput();
  ~CaptureDeviceInput() override;
  CaptureDeviceInput(const CaptureDeviceInput&) = delete;
  CaptureDeviceInput& operator=(const CaptureDeviceInput&) = delete;

  double sampleRate() const override { return sampleRate_; }
  void start(std::size_t framesPerBuffer, BufferHandler handler) override;
  void stop() override;

  // True when a capture stream can be opened on the default input device.
  static bool canOpenDefaultDevice();

 private:
  double sampleRate_ = 0;
  BufferHandler handler_;  // set before the device starts, read only on the capture thread
  std::unique_ptr<veltran::AudioCaptureDevice> device_;
};

}  // namespace parlavo
