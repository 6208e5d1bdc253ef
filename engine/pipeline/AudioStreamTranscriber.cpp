/*
 * Drives live transcription as a chain of passes over a growing recording.
 * startStreamTranscription opens capture and stays in runLoop, where passStep takes a snapshot of
 * the samples, decides whether enough is new, lets the transcribe task decode it and hands the
 * segments to takePassSegments. The confirmed end stored there becomes the start of the next pass.
 * Audio and decoder callbacks post their steps to the serial queue without waiting, while the loop
 * uses sync, so its state changes are in place before it reads the state again.
 */
#include "engine/pipeline/AudioStreamTranscriber.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "engine-support/base/Logging.h"
#include "engine-support/base/SerialQueue.h"
#include "engine/common/WhisperError.h"
#include "engine/results/TextUtilities.h"

namespace veltran {

using quorvane::Logging;

namespace {

// Characters of a UTF-8 text: every byte except continuation bytes starts one.
size_t characterCount(std::string_view text) {
  // Continuation bytes have the top bits 10, so the mask leaves 0x80 for them. "é" is 0xC3 0xA9:
  // the first byte gives 0xC0 and counts, the second gives 0x80 and does not.
  return std::count_if(text.begin(), text.end(), [](char byte) { return (byte & 0xC0) != 0x80; });
}

std::string describe(const std::exception& error) {
  if (auto whisperError = dynamic_cast<const WhisperError*>(&error)) return whisperError->description();
  return error.what();
}

// Looks for the run as one unbroken stretch of equal segments; the same segments scattered among
// others do not match.
bool containsRun(const std::vector<TranscriptionSegment>& segments, const std::vector<TranscriptionSegment>& run) {
  return std::search(segments.begin(), segments.end(), run.begin(), run.end()) != segments.end();
}

}  // namespace

// The task gets a copy of audioProcessor before the pointer is moved into audioProcessor_. That
// relies on transcribeTask_ being declared before audioProcessor_ in the class, since members are
// initialised in declaration order.
AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, int64_t requiredSegmentsForConfirmation, float silenceThreshold,
    int64_t compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback)
    : stateChangeCallback_(std::move(stateChangeCallback)),
      requiredSegmentsForConfirmation_(requiredSegmentsForConfirmation),
      useVAD_(useVAD),
      silenceThreshold_(silenceThreshold),
      compressionCheckWindow_(compressionCheckWindow),
      transcribeTask_(std::make_unique<TranscribeTask>(TranscriptionTimings{}, std::make_shared<Progress>(),
                                                       audioProcessor, std::move(audioEncoder),
                                                       std::move(featureExtractor), std::move(segmentSeeker),
                                                       std::move(textDecoder), std::move(tokenizer))),
      audioProcessor_(std::move(audioProcessor)),
      decodingOptions_(std::move(decodingOptions)),
      queue_(std::make_shared<quorvane::SerialQueue>()) {}

AudioStreamTranscriber::~AudioStreamTranscriber() {
  requestRunStop();
  // Steps still queued refer to this object; they must never run.
  queue_->close();
  if (state().isRecording) audioProcessor_->stopRecording();
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
  std::lock_guard guard(stateMutex_);
  return state_;
}

// The callback runs after the mutex is released, so it can call state() without locking the same
// mutex twice. Without a callback, the two copies of the whole state are spared.
template <typename Field>
void AudioStreamTranscriber::assign(Field State::*field, Field value) {
  if (!stateChangeCallback_) {
    std::lock_guard guard(stateMutex_);
    state_.*field = std::move(value);
    return;
  }
  State oldState, newState;
  {
    std::lock_guard guard(stateMutex_);
    oldState = state_;
    state_.*field = std::move(value);
    newState = state_;
  }
  stateChangeCallback_(oldState, newState);
}

void AudioStreamTranscriber::startStreamTranscription(std::stop_token stop) {
  if (starting_.exchange(true)) return;
  // Declared only after the exchange succeeded, so a refused second caller does not clear the
  // first caller's flag. Its destructor clears the flag on each way out, exceptions included.
  struct StartingReset {
    std::atomic<bool>& flag;
    ~StartingReset() { flag = false; }
  } startingReset{starting_};

  if (state().isRecording || stop.stop_requested()) return;
  // The run's stop source is fresh from here on, so a stop during the slow steps below (asking
  // permission, opening the device) is kept and ends this start.
  {
    std::lock_guard guard(stopMutex_);
    runStop_ = std::stop_source();
  }
  // Must follow the new stop source: if stop is already requested, the callback runs right here,
  // and its request would be lost if the source were replaced afterwards. Its destructor also
  // waits for a callback still running on another thread.
  std::stop_callback forwardStop(stop, [this] { stopStreamTranscription(); });
  if (!audioProcessor_->requestRecordPermission()) {
    Logging::error("Microphone access was not granted.");
    return;
  }
  if (runStopToken().stop_requested()) return;
  queue_->sync([this] {
    // The processor's sample list starts again from empty, so the positions of the last recording no
    // longer apply; keeping them would skip the start of the new one. Confirmed text stays.
    const State current = state();
    // Field is deduced from both arguments, so the zero must have the field's exact type. The
    // tests avoid reporting a change where nothing changes.
    if (current.lastBufferSize != 0) assign(&State::lastBufferSize, int64_t{0});
    if (current.lastConfirmedSegmentEndSeconds != 0.0f) assign(&State::lastConfirmedSegmentEndSeconds, 0.0f);
    assign(&State::isRecording, true);
  });

  std::weak_ptr<quorvane::SerialQueue> weakQueue = queue_;
  try {
    // The delivered buffer is ignored, because passes read the samples from the processor; the
    // callback only triggers an energy update.
    audioProcessor_->startRecordingLive(std::nullopt, [weakQueue, this](const std::vector<float>&) {
      if (auto queue = weakQueue.lock()) queue->post([this] { takeBufferEnergy(); });
    });
  } catch (...) {
    // Nothing records, so the state must not say otherwise (and a later start must be possible).
    queue_->sync([this] { assign(&State::isRecording, false); });
    throw;
  }
  // A stop while the device opened may have come before there was any capture to stop.
  if (runStopToken().stop_requested()) {
    audioProcessor_->stopRecording();
    queue_->sync([this] { assign(&State::isRecording, false); });
    return;
  }
  Logging::info("Realtime transcription has started");
  runLoop();
}

void AudioStreamTranscriber::runLoop() {
  while (state().isRecording && !runStopToken().stop_requested()) {
    try {
      passStep();
    } catch (const std::exception& error) {
      // A pass cut short by stop is the normal end, not a failure.
      if (!runStopToken().stop_requested()) Logging::error("Error: " + describe(error));
      return;
    }
  }
}

// The stop request comes first so that a running pass or wait is interrupted before this call
// waits for the queue. Between runs it lands on the old stop source, which the next start
// replaces.
void AudioStreamTranscriber::stopStreamTranscription() {
  requestRunStop();
  queue_->sync([this] { assign(&State::isRecording, false); });
  audioProcessor_->stopRecording();
  Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::passStep() {
  std::vector<float> samples = audioProcessor_->audioSamples();
  int64_t newSamples = static_cast<int64_t>(samples.size()) - state().lastBufferSize;
  float newSeconds = static_cast<float>(newSamples) / static_cast<float>(kSampleRate);
  // Exactly one second is not enough. At 16 kHz, 48000 samples with 30000 already covered leave
  // 18000 new ones, or 1.125 s, and the pass goes ahead; 46000 would give 1.0 s and wait.
  if (!(newSeconds > 1.0f)) {
    queue_->sync([this] { showWaitingText(); });
    waitBeforeNextStep();
    return;
  }
  // A skip leaves lastBufferSize as it was, so the next check covers this quiet stretch as well as
  // what follows it.
  if (useVAD_ && !AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), newSeconds, silenceThreshold_)) {
    Logging::debug("No voice detected, skipping transcribe");
    queue_->sync([this] { showWaitingText(); });
    waitBeforeNextStep();
    return;
  }
  int64_t bufferSize = static_cast<int64_t>(samples.size());
  // Takes the size of the snapshot, not of the live recording, so audio that arrives during the
  // pass counts as new in the next step.
  queue_->sync([&] { assign(&State::lastBufferSize, bufferSize); });
  auto result = pass(samples);
  auto segments = result->segments.get();
  queue_->sync([&] { takePassSegments(segments); });
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::pass(const std::vector<float>& samples) {
  DecodingOptions options = decodingOptions_;
  // The samples are passed whole and only the start is moved, which keeps segment times on the
  // recording's timeline and comparable with the confirmed end.
  options.clipTimestamps = {state().lastConfirmedSegmentEndSeconds};
  std::weak_ptr<quorvane::SerialQueue> weakQueue = queue_;
  int64_t window = compressionCheckWindow_;
  DecodingCallback callback = [weakQueue, this, options, window](const TranscriptionProgress& progress) {
    // The step copies the progress because it may run after the decoder's reference has ended. The
    // early-stop answer is worked out right here, so decoding does not wait for the queue.
    if (auto queue = weakQueue.lock()) queue->post([this, progress] { takeProgress(progress); });
    return shouldStopEarly(progress, options, window);
  };
  return transcribeTask_->run(samples, options, std::move(callback), runStopToken());
}

void AudioStreamTranscriber::progressStep(const TranscriptionProgress& progress) {
  queue_->sync([&] { takeProgress(progress); });
}

void AudioStreamTranscriber::takeBufferEnergy() { assign(&State::bufferEnergy, audioProcessor_->relativeEnergy()); }

// A shorter text means decoding began a new text. With an unchanged fallback count the current
// text is kept: after "Hello there" (11 characters), "So" (2) moves the former to unconfirmedText.
// If the count changed, the shorter text comes from a retry and the replaced one is dropped.
void AudioStreamTranscriber::takeProgress(const TranscriptionProgress& progress) {
  auto fallbacks = static_cast<int64_t>(progress.timings.totalDecodingFallbacks);
  State current = state();
  if (characterCount(progress.text) < characterCount(current.currentText)) {
    if (fallbacks == current.currentFallbacks) {
      auto texts = current.unconfirmedText;
      texts.push_back(current.currentText);
      assign(&State::unconfirmedText, std::move(texts));
    } else {
      Logging::info("Fallback occured: " + std::to_string(fallbacks));
    }
  }
  assign(&State::currentText, progress.text);
  assign(&State::currentFallbacks, fallbacks);
}

void AudioStreamTranscriber::takePassSegments(const std::vector<TranscriptionSegment>& segments) {
  assign(&State::currentText, std::string());
  assign(&State::unconfirmedText, std::vector<std::string>());
  size_t kept = static_cast<size_t>(std::max<int64_t>(requiredSegmentsForConfirmation_, 0));
  if (segments.size() <= kept) {
    assign(&State::unconfirmedSegments, segments);
    return;
  }
  // With five segments and two kept back, the first three form the run and the last two stay
  // unconfirmed. The size test above guarantees a run of at least one segment, which run.back()
  // needs.
  auto split = segments.end() - static_cast<std::ptrdiff_t>(kept);
  std::vector<TranscriptionSegment> run(segments.begin(), split);
  State current = state();
  // The confirmed end only moves forward within a recording; a run ending at or before it changes
  // neither the end nor the confirmed list.
  if (run.back().end > current.lastConfirmedSegmentEndSeconds) {
    assign(&State::lastConfirmedSegmentEndSeconds, run.back().end);
    // A pass may repeat a run already confirmed; confirming it twice would duplicate the text.
    if (!containsRun(current.confirmedSegments, run)) {
      auto confirmed = current.confirmedSegments;
      confirmed.insert(confirmed.end(), run.begin(), run.end());
      assign(&State::confirmedSegments, std::move(confirmed));
    }
  }
  assign(&State::unconfirmedSegments, std::vector<TranscriptionSegment>(split, segments.end()));
}

void AudioStreamTranscriber::showWaitingText() {
  if (state().currentText.empty()) assign(&State::currentText, std::string(kWaitingText));
}

std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            int64_t compressionCheckWindow) {
  const auto& tokens = progress.tokens;
  // The strict size test also keeps the iterator below inside the list. With a window of 60, a
  // list of 60 tokens is not tested, while one of 100 has its last 60 compressed.
  if (compressionCheckWindow > 0 && static_cast<int64_t>(tokens.size()) > compressionCheckWindow) {
    std::vector<int> newest(tokens.end() - compressionCheckWindow, tokens.end());
    if (TextUtilities::compressionRatio(newest) > options.compressionRatioThreshold.value_or(0.0f)) return false;
  }
  if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold) {
    return false;
  }
  return std::nullopt;
}

void AudioStreamTranscriber::waitBeforeNextStep() {
  std::unique_lock lock(waitMutex_);
  // The predicate is always false, so a spurious wakeup does not end the wait; only the timeout or
  // a stop request does.
  waitWake_.wait_for(lock, runStopToken(), kWaitInterval, [] { return false; });
}

// The lock is needed because a start replaces runStop_. A token handed out earlier stays tied to
// the source it came from.
std::stop_token AudioStreamTranscriber::runStopToken() const {
  std::lock_guard guard(stopMutex_);
  return runStop_.get_token();
}

void AudioStreamTranscriber::requestRunStop() {
  std::lock_guard guard(stopMutex_);
  runStop_.request_stop();
}

}  // namespace veltran
