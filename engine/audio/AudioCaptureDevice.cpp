#include "engine/audio/AudioCaptureDevice.h"

#include <algorithm>
#include <mutex>

#include <portaudio.h>

#include "engine-support/base/Logging.h"
#include "engine/common/WhisperError.h"

namespace veltran {

using quorvane::Logging;

namespace {

// PortAudio's set-up calls are not thread-safe; every call outside the capture callback goes through this.
std::recursive_mutex& portAudioMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// PortAudio stays initialised from its first use to the end of the process: initialising probes every
// ALSA and JACK device, which is slow and noisy. Listing devices initialises it afresh when no stream is
// open, so that the list is current. Callers hold portAudioMutex().
struct PortAudioLibrary {
  static inline bool initialised = false;
  static inline int openStreams = 0;

  // Answers paNoError or why PortAudio cannot be used.
  static PaError ensure() {
    if (initialised) return paNoError;
    PaError status = Pa_Initialize();
    initialised = status == paNoError;
    return status;
  }
  static PaError refresh() {
    if (initialised && openStreams == 0) {
      Pa_Terminate();
      initialised = false;
    }
    return ensure();
  }
};

[[noreturn]] void failCapture(const std::string& message) { throw WhisperError::audioProcessingFailed(message); }

// The device to open: the requested one when it exists and has an input channel, else the default input.
PaDeviceIndex chooseInput(std::optional<uint32_t> deviceID) {
  if (!deviceID) return Pa_GetDefaultInputDevice();
  const PaDeviceInfo* info = *deviceID < uint32_t(std::max(Pa_GetDeviceCount(), 0)) ? Pa_GetDeviceInfo(PaDeviceIndex(*deviceID)) : nullptr;
  if (!info || info->maxInputChannels < 1) {
    Logging::error("Error setting Audio Unit property: " + std::to_string(paInvalidDevice));
    return Pa_GetDefaultInputDevice();
  }
  Logging::info("Successfully set input device.");
  return PaDeviceIndex(*deviceID);
}

}  // namespace

struct CaptureCallback {
  static int run(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                 void* device) {
    if (input && frames > 0) static_cast<AudioCaptureDevice*>(device)->deliver(static_cast<const float*>(input), frames);
    return paContinue;
  }
};

AudioCaptureDevice::AudioCaptureDevice(std::optional<uint32_t> deviceID, uint32_t framesPerBuffer, BufferHandler handler)
    : handler_(std::move(handler)) {
  std::lock_guard lock(portAudioMutex());
  if (PaError status = PortAudioLibrary::ensure(); status != paNoError)
    failCapture(std::string("Failed to create node format: ") + Pa_GetErrorText(status));
  PaDeviceIndex device = chooseInput(deviceID);
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (!info || info->maxInputChannels < 1 || !(info->defaultSampleRate > 0)) failCapture("Failed to create node format");
  deviceName_ = info->name;
  sampleRate_ = info->defaultSampleRate;
  PaStreamParameters parameters{device, 1, paFloat32, info->defaultLowInputLatency, nullptr};
  // Some hardware only opens with all its channels; channel 0 is taken from those.
  if (Pa_IsFormatSupported(&parameters, nullptr, sampleRate_) != paFormatIsSupported)
    parameters.channelCount = info->maxInputChannels;
  channelCount_ = parameters.channelCount;
  channelZero_.resize(framesPerBuffer);
  PaStream* stream = nullptr;
  PaError status = Pa_OpenStream(&stream, &parameters, nullptr, sampleRate_, framesPerBuffer, paNoFlag,
                                 &CaptureCallback::run, this);
  if (status != paNoError) failCapture("Failed to open audio input " + deviceName_ + ": " + Pa_GetErrorText(status));
  stream_ = stream;
  ++PortAudioLibrary::openStreams;
}

AudioCaptureDevice::~AudioCaptureDevice() {
  std::lock_guard lock(portAudioMutex());
  Pa_CloseStream(static_cast<PaStream*>(stream_));  // aborts a running stream first
  --PortAudioLibrary::openStreams;
}

void AudioCaptureDevice::start() {
  std::lock_guard lock(portAudioMutex());
  PaStream* stream = static_cast<PaStream*>(stream_);
  if (Pa_IsStreamActive(stream) == 1) return;
  if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);
  if (PaError status = Pa_StartStream(stream); status != paNoError)
    failCapture("Failed to start audio input " + deviceName_ + ": " + Pa_GetErrorText(status));
}

void AudioCaptureDevice::pause() {
  std::lock_guard lock(portAudioMutex());
  Pa_StopStream(static_cast<PaStream*>(stream_));
}


void AudioCaptureDevice::deliver(const float* interleaved, size_t frames) {
  const float* samples = interleaved;
  if (channelCount_ > 1) {
    if (channelZero_.size() < frames) channelZero_.resize(frames);
    for (size_t i = 0; i < frames; ++i) channelZero_[i] = interleaved[i * size_t(channelCount_)];
    samples = channelZero_.data();
  }
  handler_(samples, frames);
}

std::vector<std::pair<uint32_t, std::string>> AudioCaptureDevice::inputDevices() {
  std::lock_guard lock(portAudioMutex());
  PaDeviceIndex count = PortAudioLibrary::refresh() == paNoError ? Pa_GetDeviceCount() : paNotInitialized;
  if (count < 0) {
    Logging::error("Error: Unable to get the number of audio devices.");
    return {};
  }
  std::vector<std::pair<uint32_t, std::string>> devices;
  for (PaDeviceIndex index = 0; index < count; ++index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info && info->maxInputChannels >= 1) devices.emplace_back(uint32_t(index), info->name ? info->name : "");
  }
  return devices;
}

bool AudioCaptureDevice::canOpenDefaultInput() {
  std::lock_guard lock(portAudioMutex());
  // Afresh, so that a sound server or device that appeared since the last check is seen.
  PaDeviceIndex device = PortAudioLibrary::refresh() == paNoError ? Pa_GetDefaultInputDevice() : paNoDevice;
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  PaStream* stream = nullptr;
  if (info) {
    PaStreamParameters parameters{device, 1, paFloat32, info->defaultLowInputLatency, nullptr};
    if (Pa_OpenStream(&stream, &parameters, nullptr, info->defaultSampleRate, paFramesPerBufferUnspecified, paNoFlag,
                      nullptr, nullptr) != paNoError)
      stream = nullptr;
  }
  if (!stream) {
    Logging::error("Microphone access denied");
    return false;
  }
  Pa_CloseStream(stream);
  return true;
}

}  // namespace veltran
