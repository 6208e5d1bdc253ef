#pragma once
// Fakes at the edge of the platform: a microphone the test pushes buffers through, and a keyboard whose
// key events the test types. Used by the recorder, gesture and controller tests.

#include "app/AudioInput.h"
#include "app/KeySource.h"

#include <vector>

namespace parlavo::test {

// Stands in for the capture thread: the test pushes buffers through the installed handler.
struct FakeMicrophone {
  double sampleRate = 16000;
  bool startFails = false;
  int sessionsOpened = 0;
  AudioInput::BufferHandler handler;
  void push(const std::vector<float>& samples) { handler(samples.data(), samples.size()); }
};

class FakeInput final : public AudioInput {
 public:
  explicit FakeInput(FakeMicrophone& microphone) : microphone_(microphone) {}
  double sampleRate() const override { return microphone_.sampleRate; }
  void start(std::size_t, BufferHandler handler) override {
    if (microphone_.startFails) throw AudioInputError("Could not open the microphone: Device unavailable");
    microphone_.handler = std::move(handler);
  }
  void stop() override { microphone_.handler = nullptr; }

 private:
  FakeMicrophone& microphone_;
};

// The keyboard behind a fake key source: what the test types reaches the installed sink.
struct FakeKeyboard {
  KeySource::Sink sink;
  bool sourceStarts = true;
  int sourcesCreated = 0;
  void send(int code, bool pressed) {
    if (sink) sink({code, pressed});
  }
};

class FakeKeySource final : public KeySource {
 public:
  explicit FakeKeySource(FakeKeyboard& keyboard) : keyboard_(keyboard) {}
  ~FakeKeySource() override { stop(); }
  bool start(Sink sink) override {
    if (keyboard_.sourceStarts) keyboard_.sink = std::move(sink);
    return keyboard_.sourceStarts;
  }
  void stop() override { keyboard_.sink = nullptr; }
  int defaultTriggerKey() const override { return KEY_FN; }

 private:
  FakeKeyboard& keyboard_;
};

}  // namespace parlavo::test
