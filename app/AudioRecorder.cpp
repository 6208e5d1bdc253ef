/*
 * Captures one recording at a time and returns it as converted samples. The input's callback feeds
 * AudioTap, which resamples each buffer and appends it with its level to AudioSampleCollector; a
 * timer on the recorder's own thread polls that level and publishes it. Stopping halts the input,
 * flushes the resampler's tail into the collector and only then drains it.
 */
#include "app/AudioRecorder.h"

#include <algorithm>
#include <cmath>

namespace parlavo {
namespace {

constexpr float kLevelGain = 5.0f;

}  // namespace

const char* AudioRecorderError::what() const noexcept {
  return code_ == Code::formatError ? "Failed to create audio format" : "Failed to create audio converter";
}

std::string AudioRecorderError::name() const { return code_ == Code::formatError ? "formatError" : "converterError"; }

float audioLevel(std::span<const float> samples) {
  // Summed in double so that long runs of small squares keep their precision.
  double sumOfSquares = 0;
  for (float sample : samples) sumOfSquares += double(sample) * sample;
  double rms = std::sqrt(sumOfSquares / double(std::max<std::size_t>(samples.size(), 1)));
  return float(std::min(rms * kLevelGain, 1.0));
}

// ---- AudioSampleCollector ----

void AudioSampleCollector::append(std::span<const float> samples, float level) {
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
  // Copied rather than moved, since a move would give the storage away and the next recording
  // would have to grow it again.
  std::vector<float> copy = samples_;
  samples_.clear();
  latestLevel_ = 0;
  return copy;
}

float AudioSampleCollector::latestLevel() const {
  std::lock_guard guard(lock_);
  return latestLevel_;
}

// ---- AudioTap ----

AudioTap::AudioTap(double inputRate, AudioSampleCollector& collector) : collector_(collector) {
  auto target = veltran::AudioFormat::standard(AudioRecorder::kSampleRate, 1);
  if (!target) throw AudioRecorderError(AudioRecorderError::Code::formatError);
  auto source = veltran::AudioFormat::standard(inputRate, 1);
  if (source) converter_ = veltran::AudioConverter::create(*source, *target);
  // A missing source format leaves converter_ null, so this one check covers both failures and
  // guarantees that *source below holds a value.
  if (!converter_) throw AudioRecorderError(AudioRecorderError::Code::converterError);
  // Room for one tap buffer; a larger one from the audio system grows these on the capture thread.
  input_ = veltran::AudioBuffer::create(*source, uint32_t(AudioRecorder::kTapFrames));
  output_ = veltran::AudioBuffer::create(*target, uint32_t(converter_->maxOutputFrames(AudioRecorder::kTapFrames)));
  if (!input_ || !output_) throw AudioRecorderError(AudioRecorderError::Code::formatError);
}

void AudioTap::process(const float* samples, std::size_t frames) {
  // The buffer lengths are 32-bit, so a larger count would be cut short by the casts below.
  if (frames == 0 || frames > UINT32_MAX) return;
  if (frames > input_->frameCapacity()) {
    auto larger = veltran::AudioBuffer::create(input_->format(), uint32_t(frames));
    if (!larger) return;
    input_ = std::move(larger);
  }
  std::copy_n(samples, frames, input_->channelData(0));
  // The buffer may be larger than this block; the length keeps leftovers of an earlier one out of
  // the conversion.
  input_->setFrameLength(uint32_t(frames));
  convertInto(&*input_);
}

void AudioTap::flush() { convertInto(nullptr); }

// A null input means flush: the capacity is then computed for zero new frames, and the converter
// writes what it still holds.
void AudioTap::convertInto(const veltran::AudioBuffer* input) {
  int64_t needed = converter_->maxOutputFrames(input ? input->frameLength() : 0);
  if (needed > int64_t(output_->frameCapacity())) {
    auto larger = veltran::AudioBuffer::create(output_->format(), uint32_t(std::min<int64_t>(needed, UINT32_MAX)));
    if (!larger) return;
    output_ = std::move(larger);
  }
  output_->setFrameLength(0);
  try {
    input ? converter_->convert(*input, *output_) : converter_->flush(*output_);
  } catch (const std::exception&) {
    return;  // a buffer the resampler rejects is dropped; the recording goes on
  }
  std::span<const float> converted = output_->channel(0);
  // Only the resampler's tail may come out empty; a live buffer always reports its level.
  if (input || !converted.empty()) collector_.append(converted, audioLevel(converted));
}

// ---- AudioRecorder ----

AudioRecorder::AudioRecorder(InputFactory makeInput, QObject* parent)
    : QObject(parent), makeInput_(makeInput ? std::move(makeInput) : [] {
        return std::unique_ptr<AudioInput>(std::make_unique<CaptureDeviceInput>());
      }) {
  levelPollTimer_.setInterval(kLevelIntervalMs);
  // The level is polled so that the signal is emitted on this thread, not on the capture thread.
  // At 48 kHz a 1024-frame buffer lasts about 21 ms, so a 50 ms tick reports the latest of two or
  // three.
  connect(&levelPollTimer_, &QTimer::timeout, this, [this] { setAudioLevel(collector_.latestLevel()); });
}

// The capture callback uses tap_ and collector_, which are destroyed before audioEngine_, so
// capture has to end before the members go.
AudioRecorder::~AudioRecorder() { stopRecording(); }

void AudioRecorder::startRecording() {
  if (isRecording_) return;
  auto input = makeInput_();
  auto tap = std::make_unique<AudioTap>(input->sampleRate(), collector_);
  // Cleared before the start, because clearing afterwards could erase the first captured buffers.
  collector_.reset();
  input->start(kTapFrames, [tap = tap.get()](const float* samples, std::size_t frames) { tap->process(samples, frames); });
  // The members are set only after start has succeeded, so an exception leaves the recorder as it
  // was. The callback's raw pointer stays valid because moving the unique_ptr does not move the
  // tap.
  audioEngine_ = std::move(input);
  tap_ = std::move(tap);
  setRecording(true);
  levelPollTimer_.start();
}

std::vector<float> AudioRecorder::stopRecording() {
  if (!isRecording_) return {};
  levelPollTimer_.stop();
  // The input must be stopped before the flush, as the capture thread uses the same converter and
  // must no longer be running.
  audioEngine_->stop();
  audioEngine_.reset();
  tap_->flush();
  tap_.reset();
  setRecording(false);
  // The timer has stopped, so without this the last level would remain published.
  setAudioLevel(0);
  return collector_.drain();
}

void AudioRecorder::setAudioLevel(float level) {
  // Stored before the signal, so a slot that calls audioLevel() sees the new value.
  audioLevel_ = level;
  emit audioLevelChanged(level);
}

void AudioRecorder::setRecording(bool recording) {
  isRecording_ = recording;
  emit isRecordingChanged(recording);
}

}  // namespace parlavo
