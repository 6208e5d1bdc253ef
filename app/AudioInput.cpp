/*
 * Adapts the engine's capture device to the AudioInput interface, passing its buffers to the
 * handler given to start and turning its exceptions into AudioInputError.
 */
#include "app/AudioInput.h"

#include "app/AudioRecorder.h"
#include "engine/audio/AudioCaptureDevice.h"

#include <exception>

namespace parlavo {

CaptureDeviceInput::CaptureDeviceInput() {
  try {
    // The device is opened before a handler exists; its callback must not run until start has
    // stored one, since calling an empty std::function throws.
    device_ = std::make_unique<veltran::AudioCaptureDevice>(
        std::nullopt, uint32_t(AudioRecorder::kTapFrames),
        [this](const float* samples, std::size_t frames) { handler_(samples, frames); });
  } catch (const std::exception& error) {
    throw AudioInputError(error.what());
  }
  sampleRate_ = device_->sampleRate();
}

// Defined here, where the capture device is a complete type, as unique_ptr needs for deletion.
CaptureDeviceInput::~CaptureDeviceInput() = default;

void CaptureDeviceInput::start(std::size_t, BufferHandler handler) {
  handler_ = std::move(handler);
  try {
    device_->start();
  } catch (const std::exception& error) {
    throw AudioInputError(error.what());
  }
}

void CaptureDeviceInput::stop() { device_->pause(); }

bool CaptureDeviceInput::canOpenDefaultDevice() { return veltran::AudioCaptureDevice::canOpenDefaultInput(); }

}  // namespace parlavo
