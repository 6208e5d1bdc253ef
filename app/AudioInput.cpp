#include "app/AudioInput.h"

#include <portaudio.h>

#include <algorithm>
#include <string>

namespace parlavo {
namespace {

// Stereo at most: the recorder mixes down to mono anyway, and ALSA's virtual devices report dozens.
constexpr int kMaxCaptureChannels = 2;

[[noreturn]] void fail(const std::string& what, PaError error) {
  throw AudioInputError(what + ": " + Pa_GetErrorText(error));
}

// Keeps PortAudio initialised for its lifetime.
struct PortAudioSession {
  PortAudioSession() : status(Pa_Initialize()) {}
  ~PortAudioSession() {
    if (status == paNoError) Pa_Terminate();
  }
  PaError status;
};

PaStreamParameters captureParameters(int device, int channels) {
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = channels;
  parameters.sampleFormat = paFloat32;
  parameters.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
  return parameters;
}

int captureCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* userData) {
  auto& handler = *static_cast<AudioInput::BufferHandler*>(userData);
  if (input) handler(static_cast<const float*>(input), frames);
  return paContinue;
}

}  // namespace

PortAudioInput::PortAudioInput() {
  PaError status = Pa_Initialize();
  if (status != paNoError) fail("Could not start the audio system", status);
  device_ = Pa_GetDefaultInputDevice();
  if (device_ == paNoDevice) {
    Pa_Terminate();
    throw AudioInputError("No microphone found: connect one or choose a default input device in the sound settings");
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device_);
  format_ = {info->defaultSampleRate, std::min(info->maxInputChannels, kMaxCaptureChannels)};
}

PortAudioInput::~PortAudioInput() {
  stop();
  Pa_Terminate();
}


void PortAudioInput::start(std::size_t framesPerBuffer, BufferHandler handler) {
  stop();
  handler_ = std::move(handler);
  PaStreamParameters parameters = captureParameters(device_, format_.channels);
  PaStream* stream = nullptr;
  PaError status = Pa_OpenStream(&stream, &parameters, nullptr, format_.sampleRate, framesPerBuffer, paNoFlag,
                                 &captureCallback, &handler_);
  if (status != paNoError) fail("Could not open the microphone", status);
  status = Pa_StartStream(stream);
  if (status != paNoError) {
    Pa_CloseStream(stream);
    fail("Could not start the microphone", status);
  }
  stream_ = stream;
}

void PortAudioInput::stop() {
  if (!stream_) return;
  Pa_StopStream(stream_);  // waits for the callback in progress
  Pa_CloseStream(stream_);
  stream_ = nullptr;
}

bool PortAudioInput::canOpenDefaultDevice() {
  PortAudioSession session;
  if (session.status != paNoError) return false;
  int device = Pa_GetDefaultInputDevice();
  if (device == paNoDevice) return false;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  PaStreamParameters parameters = captureParameters(device, std::min(info->maxInputChannels, kMaxCaptureChannels));
  PaStream* stream = nullptr;
  if (Pa_OpenStream(&stream, &parameters, nullptr, info->defaultSampleRate, paFramesPerBufferUnspecified, paNoFlag,
                    nullptr, nullptr) != paNoError)
    return false;
  Pa_CloseStream(stream);
  return true;
}

}  // namespace parlavo
