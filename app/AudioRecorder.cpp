#include "app/AudioRecorder.h"

namespace parlavo {

// ---- AudioSampleCollector ----

void AudioSampleCollector::append(const std::vector<float>& samples, float level) {
  std::lock_guard guard(lock_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  latestLevel_ = level;
}

void AudioSampleCollector::reset() {
  std::lock_guard guard(lock_);
  samples_.clear();
  latestLevel_ = 0;
}

std::vector<float> AudioSampleCollector::drain() {
  std::lock_guard guard(lock_);
  std::vector<float> copy = samples_;
  samples_.clear();
  latestLevel_ = 0;
  return copy;
}

float AudioSampleCollector::latestLevel() const {
  std::lock_guard guard(lock_);
  return latestLevel_;
}

void installAudioTap(AudioInput& input, AudioConverter& converter, AudioSampleCollector& collector) {
  AudioFormat format = input.format();
  input.start(AudioRecorder::kTapFrames, [&converter, &collector, format](const float* interleaved, std::size_t frames) {
    if (!AudioConverter::outputCapacity(frames, format.sampleRate, AudioRecorder::kSampleRate)) return;
    std::vector<float> converted = converter.convert(interleaved, frames);
    float level = audioLevel(converted);
    collector.append(converted, level);
  });
}

// ---- AudioRecorder ----

AudioRecorder::AudioRecorder(InputFactory makeInput, QObject* parent)
    : QObject(parent), makeInput_(makeInput ? std::move(makeInput) : [] {
        return std::unique_ptr<AudioInput>(std::make_unique<PortAudioInput>());
      }) {
  levelPollTimer_.setInterval(kLevelIntervalMs);
  connect(&levelPollTimer_, &QTimer::timeout, this, [this] { setAudioLevel(collector_.latestLevel()); });
}

AudioRecorder::~AudioRecorder() { stopRecording(); }

void AudioRecorder::startRecording() {
  if (isRecording_) return;
  auto input = makeInput_();
  auto converter = std::make_unique<AudioConverter>(input->format(), kSampleRate);
  collector_.reset();
  installAudioTap(*input, *converter, collector_);
  audioEngine_ = std::move(input);
  converter_ = std::move(converter);
  setRecording(true);
  levelPollTimer_.start();
}

std::vector<float> AudioRecorder::stopRecording() {
  if (!isRecording_) return {};
  levelPollTimer_.stop();
  audioEngine_->stop();
  audioEngine_.reset();
  converter_.reset();
  setRecording(false);
  setAudioLevel(0);
  return collector_.drain();
}

void AudioRecorder::setAudioLevel(float level) {
  audioLevel_ = level;
  emit audioLevelChanged(level);
}

void AudioRecorder::setRecording(bool recording) {
  isRecording_ = recording;
  emit isRecordingChanged(recording);
}

}  // namespace parlavo
