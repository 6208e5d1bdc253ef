#pragma once
// An AudioStreamTranscriber turns live microphone input into text while the user speaks: it records
// through an AudioProcessing implementation, re-transcribes everything since the last confirmed segment
// with a TranscribeTask it owns, and splits each result into confirmed segments (final) and unconfirmed
// ones (the next pass may revise them). Every assignment to a field of its State is reported to the
// state-change callback as (old, new).
// Concurrency: the object is serialised. Capture and decoder threads only post steps to a serial queue
// the object owns and holds weakly from those threads, so steps arriving after destruction do nothing;
// all state changes, and so all state-change callbacks, happen on that queue's thread. The pass loop runs
// on the thread that calls startStreamTranscription; stopStreamTranscription may be called from any other
// thread (a signal-handling thread included) and also interrupts a running pass.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/audio/AudioProcessor.h"
#include "engine/common/Constants.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/decoding/SegmentSeeker.h"
#include "engine/decoding/TextDecoding.h"
#include "engine/pipeline/AudioEncoder.h"
#include "engine/pipeline/FeatureExtractor.h"
#include "engine/pipeline/TranscribeTask.h"
#include "engine/results/TranscriptionResult.h"
#include "engine/text/WhisperTokenizer.h"

namespace quorvane {
class SerialQueue;
}

namespace veltran {

class AudioStreamTranscriber {
 public:
  struct State {
    bool isRecording = false;                       // capture and the pass loop are running
    int64_t currentFallbacks = 0;                   // fallback count of the latest progress report
    int64_t lastBufferSize = 0;                     // recorded samples the latest pass covered
    float lastConfirmedSegmentEndSeconds = 0;       // passes start here
    std::vector<float> bufferEnergy;                // relative energy per recorded buffer, for meters
    std::string currentText;                        // decoded so far in the running pass, or the waiting text
    std::vector<TranscriptionSegment> confirmedSegments;
    std::vector<TranscriptionSegment> unconfirmedSegments;
    std::vector<std::string> unconfirmedText;       // earlier texts of the running pass that a shorter one replaced

    bool operator==(const State&) const = default;
  };
  using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

  static constexpr int64_t kSampleRate = Constants::sampleRate;
  static constexpr std::chrono::milliseconds kWaitInterval{100};
  static constexpr const char* kWaitingText = "Waiting for speech...";

  // The transcribe task is built from the given components with default timings and a fresh progress.
  // requiredSegmentsForConfirmation is how many of a pass's newest segments stay unconfirmed (a negative
  // value counts as 0); compressionCheckWindow how many newest tokens the early-stop check compresses.
  AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder,
                         std::shared_ptr<FeatureExtracting> featureExtractor,
                         std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                         std::shared_ptr<const WhisperTokenizer> tokenizer,
                         std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
                         int64_t requiredSegmentsForConfirmation, float silenceThreshold,
                         int64_t compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback);
  // Interrupts a running pass, stops capture when still recording and drops steps not yet run.
  // Requires: startStreamTranscription has returned, and the call is not made from the state-change
  // callback.
  ~AudioStreamTranscriber();
  AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
  AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;

  // Asks for microphone permission, starts capture on the default input and runs passes until
  // stopStreamTranscription, a stop request on `stop` or a failed pass; blocks until then. A stop that
  // arrives while permission is asked or the device is opened ends the start as soon as that returns,
  // with capture stopped; one requested on `stop` before the call ends it at once. Returns at once when
  // already recording, and without failing when permission is refused. Throws the audio processor's
  // error when capture cannot start (the state then says not recording).
  void startStreamTranscription(std::stop_token stop = {});
  // Marks the state not recording, interrupts a running pass or wait, stops capture and logs the end.
  // The loop in startStreamTranscription ends after its current step.
  void stopStreamTranscription();

  // A copy of the current state; safe from any thread.
  State state() const;

  // One turn of the loop: transcribes when more than a second of new audio (with voice, when useVAD)
  // has arrived since the last pass and sorts the result into confirmed and unconfirmed segments;
  // otherwise shows the waiting text and waits kWaitInterval (less when stopped). Throws the pass's
  // failure (quorvane::MLCancellationError when stopped mid-pass). Requires: no other pass step is
  // running (startStreamTranscription runs them while it has not returned).
  void passStep();
  // Records one decoder progress report: text, fallback count, and the earlier text a shorter report
  // replaces. Runs on the serial queue and returns when done.
  void progressStep(const TranscriptionProgress& progress);

  // The decoder's early-stop answer for a streaming pass: false (stop the window) when the newest
  // compressionCheckWindow tokens compress better than the options' threshold (absent: 0) or the
  // average log-probability is below the options' threshold; otherwise absent (go on). A window of 0
  // or less skips the compression test.
  static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress, const DecodingOptions& options,
                                             int64_t compressionCheckWindow);

  int64_t requiredSegmentsForConfirmation() const { return requiredSegmentsForConfirmation_; }
  bool useVAD() const { return useVAD_; }
  float silenceThreshold() const { return silenceThreshold_; }
  int64_t compressionCheckWindow() const { return compressionCheckWindow_; }
  const DecodingOptions& decodingOptions() const { return decodingOptions_; }
  const std::shared_ptr<AudioProcessing>& audioProcessor() const { return audioProcessor_; }

 private:
  void runLoop();
  // Transcribes the samples from the end of the last confirmed segment to their end.
  std::shared_ptr<TranscriptionResult> pass(const std::vector<float>& samples);
  // Serial-queue steps.
  void takeBufferEnergy();
  void takeProgress(const TranscriptionProgress& progress);
  void takePassSegments(const std::vector<TranscriptionSegment>& segments);
  void showWaitingText();
  // Assigns one field and reports the change. Serial queue only.
  template <typename Field>
  void assign(Field State::*field, Field value);

  void waitBeforeNextStep();
  std::stop_token runStopToken() const;
  void requestRunStop();

  StateChangeCallback stateChangeCallback_;
  int64_t requiredSegmentsForConfirmation_;
  bool useVAD_;
  float silenceThreshold_;
  int64_t compressionCheckWindow_;
  std::unique_ptr<TranscribeTask> transcribeTask_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  DecodingOptions decodingOptions_;

  mutable std::mutex stateMutex_;  // written on the serial queue, read anywhere
  State state_;
  std::atomic<bool> starting_{false};  // one start call runs at a time
  mutable std::mutex stopMutex_;
  std::stop_source runStop_;  // fresh for every start; requested by stop
  std::mutex waitMutex_;
  std::condition_variable_any waitWake_;
  std::shared_ptr<quorvane::SerialQueue> queue_;  // declared last: closed first on destruction
};

}  // namespace veltran
