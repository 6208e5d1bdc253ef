#pragma once
// A TranscribeTask turns one array of 16 kHz mono samples into one TranscriptionResult: it walks the
// audio in windows of at most 30 s, pads, featurises and encodes each window, decodes it with
// temperature fallback, cuts it into segments (optionally with word timings) and advances to the seek
// point the segments give. The task borrows the engine's components (shared with other tasks) and owns
// only its timings and progress. One run at a time per task; the progress counter may be read from any
// thread, and the decoder's progress callbacks may outlive the task (they then answer nothing).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine-support/base/Progress.h"
#include "engine/audio/AudioProcessor.h"
#include "engine/common/Constants.h"
#include "engine/common/WhisperError.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/decoding/DecodingResult.h"
#include "engine/decoding/SegmentSeeker.h"
#include "engine/decoding/TextDecoding.h"
#include "engine/pipeline/AudioEncoder.h"
#include "engine/pipeline/FeatureExtractor.h"
#include "engine/results/TranscriptionResult.h"
#include "engine/results/TranscriptionTimings.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran {

using quorvane::Progress;

// Receives the segments of each finished window.
using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

class TranscribeTask {
 public:
  static constexpr int64_t kSampleRate = Constants::sampleRate;

  // A null progress gets a fresh counter, a null audio processor a standard AudioProcessor.
  TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                 std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                 std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
                 std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
  virtual ~TranscribeTask();
  TranscribeTask(const TranscribeTask&) = delete;
  TranscribeTask& operator=(const TranscribeTask&) = delete;

  // Transcribes the samples (absent options: the defaults). The callback sees each window's progress and
  // may answer false to end the current window early. Throws WhisperError (transcriptionFailed for a
  // stage that gives nothing or for word timestamps from a model without alignment heads, decodingFailed,
  // and the decoder's and seeker's own failures unchanged) and quorvane::MLCancellationError once `stop`
  // is requested; partial segments are then discarded.
  std::shared_ptr<TranscriptionResult> run(std::span<const float> audioArray,
                                           const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                           DecodingCallback callback = nullptr, std::stop_token stop = {});

  // Extension points: called with each padded window before feature extraction, and with each window's
  // segments before they are reported. The standard forms do nothing.
  virtual void windowPreprocess(const quorvane::MLMultiArray& window, int64_t seek, int64_t segmentSize);
  virtual std::vector<TranscriptionSegment> windowPostProcess(int64_t seek, int64_t segmentSize,
                                                              std::vector<TranscriptionSegment> originalSegments);

  // The result of a run: the text of all text tokens at once (trimmed), the segments, the language ("en"
  // when none was found) and the timings; no seek time.
  std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(const std::vector<int>& tokens,
                                                                   std::vector<TranscriptionSegment> segments,
                                                                   const std::optional<std::string>& language,
                                                                   const TranscriptionTimings& timings) const;

  const SegmentDiscoveryCallback& segmentDiscoveryCallback() const { return segmentDiscoveryCallback_; }
  void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    segmentDiscoveryCallback_ = std::move(callback);
  }

  // The run's stage timings (a copy of the engine's at creation, then added to); read after run.
  const TranscriptionTimings& timings() const { return timings_; }
  const std::shared_ptr<Progress>& progress() const { return progress_; }

 private:
  struct RunState;
  struct WindowIdentity;

  void setUpDecoderInputs(RunState& state, std::stop_token stop);
  // Decodes the window [seek, seek + segmentSize) and cuts it into segments; answers the next seek.
  int64_t processWindow(RunState& state, std::span<const float> audioArray, int64_t seek, int64_t segmentSize,
                        const DecodingCallback& callback, std::stop_token stop);
  std::shared_ptr<quorvane::MLMultiArray> encodeWindow(std::span<const float> windowSamples, int64_t seek,
                                                       int64_t segmentSize, int64_t windowLength,
                                                       std::stop_token stop);
  DecodingResult decodeWithFallback(RunState& state, const AudioEncoderOutputType& encoderOutput,
                                    const DecodingCallback& progressWrapper, std::stop_token stop);
  // A prefix is what the transcript starts with, so it is forced into the first window only: after that
  // window the prompt is built again without it.
  void dropPrefix(RunState& state, std::stop_token stop);
  // The greedy sampler, or at temperature 0 the beam search the options ask for.
  std::unique_ptr<TokenSampling> makeSampler(const DecodingOptions& options, float temperature) const;
  int64_t addWordTimings(RunState& state, const DecodingResult& result,
                         std::optional<std::vector<TranscriptionSegment>>& segments, int64_t seek,
                         int64_t segmentSize, int64_t newSeek);
  // The alignment rows of the result's tokens: the weights from the prompt's start-of-transcript on, since
  // rows are numbered by decoder position and a previous-text prompt comes first. Borrows `weights` when
  // no rows are skipped.
  std::shared_ptr<const quorvane::MLMultiArray> alignmentRowsOfResult(const quorvane::MLMultiArray& weights,
                                                                      const std::vector<int>& prompt) const;
  void resetDecoderInputs(RunState& state);
  // The window number progress callbacks report: counted windows less the fallbacks of the last one.
  void publishWindowId();
  DecodingCallback progressWrapper(DecodingCallback callback) const;
  std::string promptAsTokenStrings(const std::vector<int>& prompt) const;

  TranscriptionTimings timings_;
  std::shared_ptr<Progress> progress_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  // Shared with the progress callbacks handed to the decoder, which hold it weakly.
  std::shared_ptr<WindowIdentity> windowIdentity_;
};

}  // namespace veltran
