#pragma once
// AudioInput is one capture session on the default input device, in the device's native rate and
// channel count. PortAudioInput is the real one. The recorder creates one per recording and owns it;
// the buffer handler runs on the audio system's thread, everything else on the caller's thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>

namespace parlavo {

struct AudioFormat {
  double sampleRate = 0;
  int channels = 0;
};

// A failure of the audio system itself (no input device, device busy); what() says which.
class AudioInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioInput {
 public:
  // Receives `frames` frames of interleaved 32-bit float samples.
  using BufferHandler = std::function<void(const float* interleaved, std::size_t frames)>;
  virtual ~AudioInput() = default;
  virtual AudioFormat format() const = 0;
  // Begins capture with buffers of `framesPerBuffer` frames. Throws AudioInputError.
  virtual void start(std::size_t framesPerBuffer, BufferHandler handler) = 0;
  // Ends capture; the handler is not running and will not run again once this returns.
  virtual void stop() = 0;
};

class PortAudioInput final : public AudioInput {
 public:
  // Opens the audio system and picks the default input device. Throws AudioInputError.
  PortAudioInput();
  ~PortAudioInput() override;
  PortAudioInput(const PortAudioInput&) = delete;
  PortAudioInput& operator=(const PortAudioInput&) = delete;

  AudioFormat format() const override { return format_; }
  void start(std::size_t framesPerBuffer, BufferHandler handler) override;
  void stop() override;

  // True when a capture stream can be opened on the default input device.
  static bool canOpenDefaultDevice();

 private:
  int device_ = -1;
  AudioFormat format_;
  void* stream_ = nullptr;
  BufferHandler handler_;
};

}  // namespace parlavo
