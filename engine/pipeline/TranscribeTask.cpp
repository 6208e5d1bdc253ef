/*
 * Moves one array of samples through encode, decode and segmentation, one window at a time. run
 * checks the options, prepares the decoder inputs and walks the seek clips; processWindow takes
 * each window through encodeWindow, decodeWithFallback, the segment seeker and addWordTimings, and
 * its answer is the next seek. RunState carries the options, decoder inputs, segments and tokens
 * from window to window, while timings_ and progress_ outlive the run. The inputs must be
 * prefilled before the first window, and they go back to that prefilled state after each window
 * and each rejected attempt, so that one decoding does not leak into the next.
 */
#include "engine/pipeline/TranscribeTask.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "engine-support/base/Logging.h"
#include "engine-support/runtime/MLModel.h"
#include "engine/common/Profiling.h"

namespace veltran {

using quorvane::Logging;
using quorvane::MLMultiArray;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot bend a stage's
// duration.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The format must take exactly one double. Output longer than 63 characters is cut rather than
// written past the buffer.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The cast comes before the division, which would otherwise drop the fraction: at 16 kHz, 24000
// samples give "1.50".
std::string seconds(int64_t samples) {
  return formatted("%.2f", static_cast<double>(samples) / TranscribeTask::kSampleRate);
}

// The literal "+0000" holds because the time is broken down in UTC, and gmtime_r fills a local
// struct, so tasks running in parallel share no buffer.
std::string currentDate() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

// Turns a stop request into an exception that unwinds the whole run. A default-constructed token
// never reports a request, so a run without one passes every check.
void throwIfCancelled(std::stop_token stop) {
  if (stop.stop_requested()) throw quorvane::MLCancellationError();
}

// Beam search options that no search could run with fail before any audio is decoded.
void requireValidBeamSearch(const DecodingOptions& options) {
  // A size of 1 is accepted before the patience is looked at.
  if (options.beamSize == 1) return;
  // This range check has to come before the cast to int below, which would otherwise narrow an
  // oversized value.
  if (options.beamSize < 1 || options.beamSize > std::numeric_limits<int>::max())
    throw WhisperError::decodingFailed("Invalid beam size " + std::to_string(options.beamSize) +
                                       ": it must be at least 1");
  try {
    // The sampler is built and thrown away at once: only its constructor's argument checks matter
    // here, so the end token can be 0.
    BeamSearchTokenSampler(static_cast<int>(options.beamSize), 0, options.patience);
  } catch (const std::invalid_argument& error) {
    // Translated so that bad options reach the caller as a WhisperError, like the other decoding
    // failures.
    throw WhisperError::decodingFailed(error.what());
  }
}

std::string describeClips(const std::vector<SeekClip>& clips) {
  std::string text = "[";
  for (size_t i = 0; i < clips.size(); ++i)
    text += (i ? ", (" : "(") + std::to_string(clips[i].start) + ", " + std::to_string(clips[i].end) + ")";
  return text + "]";
}

std::string trimmedWhitespace(const std::string& text) {
  constexpr const char* kWhitespace = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(kWhitespace);
  // For an empty or all-blank text the search gives npos, which substr would reject by throwing.
  if (first == std::string::npos) return {};
  // For " hi " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

void logSegments(const std::vector<TranscriptionSegment>& segments) {
  Logging::debug("Segments for window:");
  for (const auto& segment : segments)
    Logging::debug("[" + formatted("%.2f", segment.start) + " --> " + formatted("%.2f", segment.end) + "] " +
                   segment.text);
}

void logWords(const std::vector<TranscriptionSegment>& segments) {
  Logging::debug("Word timestamps:");
  for (const auto& segment : segments) {
    // Words are optional per segment; one without a word list is passed over.
    if (!segment.words) continue;
    for (const auto& word : *segment.words)
      Logging::debug("[" + formatted("%.3g", word.start) + " -> " + formatted("%.3g", word.end) +
                     "] prob: " + quorvane::describe(word.probability) + ", word: " + word.word);
  }
}

}  // namespace

// What the decoder's progress callbacks read of the task; they hold it weakly.
struct TranscribeTask::WindowIdentity {
  // Atomic because the run writes it while a progress callback may be reading it on another
  // thread.
  std::atomic<int64_t> windowId{0};
};

// The locals of one run.
struct TranscribeTask::RunState {
  DecodingOptions options;
  // Stands only when the caller passes no options; otherwise run replaces it with the sample
  // length.
  int maxTokenContext = static_cast<int>(Constants::maxTokenContext);
  std::shared_ptr<DecodingInputs> decoderInputs;
  // Read once after the prefill; every reset of the decoder inputs returns to this length.
  int prefilledCacheLength = 0;
  std::vector<TranscriptionSegment> segments;
  std::vector<int> tokens;
  // Stays empty until a detection or a decoding result names a language; the final result then
  // falls back to the default code.
  std::optional<std::string> detectedLanguage;
  int64_t fallbackCount = 0;
};

// Only the progress and the audio processor have substitutes. The encoder, extractor, seeker,
// decoder and tokenizer are dereferenced without a check during a run, so they must not be null.
TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor,
                               std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker,
                               std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings_(currentTimings),
      progress_(progress ? std::move(progress) : std::make_shared<Progress>()),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)),
      windowIdentity_(std::make_shared<WindowIdentity>()) {}

TranscribeTask::~TranscribeTask() = default;

std::shared_ptr<TranscriptionResult> TranscribeTask::run(std::span<const float> audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         DecodingCallback callback, std::stop_token stop) {
  profiling::ScopedSignpost interval("TranscribeAudio", profiling::transcribeTask());
  // The earlier time wins, so a start already recorded in the timings given at construction is
  // kept and fullPipeline also covers the work done since then.
  timings_.pipelineStart = std::min(timings_.pipelineStart, currentAbsoluteTime());
  Logging::debug("Starting pipeline at: " + currentDate());

  // Without alignment heads the decoder gives no attention to align words with: refuse rather than
  // answer without word timings.
  if (decodeOptions && decodeOptions->wordTimestamps && !textDecoder_->supportsWordTimestamps())
    throw WhisperError::transcriptionFailed(
        "This model has no alignment heads, so it cannot give word timestamps; transcribe without them");

  RunState state;
  state.options = decodeOptions.value_or(DecodingOptions{});
  requireValidBeamSearch(state.options);
  // The log level decides this, whatever the caller put in verbose.
  state.options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  // Clamped before the cast so that it fits an int: -5 becomes 0, and anything above INT32_MAX
  // becomes INT32_MAX.
  if (decodeOptions)
    state.maxTokenContext = static_cast<int>(std::clamp<int64_t>(decodeOptions->sampleLength, 0, INT32_MAX));
  const auto sampleCount = static_cast<int64_t>(audioArray.size());
  const float clipStart = state.options.clipTimestamps.empty() ? 0.0f : state.options.clipTimestamps.front();
  // Clip timestamps are in seconds and only the first one is subtracted: 480000 samples with a
  // first timestamp of 10 give 30 - 10 = 20 seconds.
  timings_.inputAudioSeconds = static_cast<double>(sampleCount) / kSampleRate - clipStart;

  // Must precede the loop, since every window decodes with these inputs and resets them to the
  // cache length noted here.
  setUpDecoderInputs(state, stop);

  std::vector<SeekClip> clips = state.options.prepareSeekClips(sampleCount);
  Logging::debug("Decoding seek clips: " + describeClips(clips));
  // Progress is counted in samples, summed over the clips.
  int64_t total = 0;
  for (const auto& clip : clips) total += clip.end - clip.start;
  progress_->setTotalUnitCount(total);
  const auto loopStart = Clock::now();
  const DecodingCallback wrapper = progressWrapper(std::move(callback));

  for (const auto& clip : clips) {
    // Taken at the start of the clip, so that each window sets an absolute count on top of the
    // clips already done.
    const int64_t previousProgress = progress_->completedUnitCount();
    // A tail no longer than windowClipTime is left undecoded: with 1 second the margin is 16000
    // samples, and a clip ending at 480000 is finished once the seek reaches 464000.
    const auto endMargin = static_cast<int64_t>(state.options.windowClipTime * kSampleRate);
    const int64_t windowSamples = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    // A negative start would give an invalid offset into the samples.
    int64_t seek = std::max<int64_t>(clip.start, 0);
    while (seek < clip.end - endMargin) {
      // The window ends at whichever comes first. With the seek at 480000, a clip end of 600000,
      // 550000 samples of audio and a window of 480000, the size is min(120000, 70000, 480000) =
      // 70000.
      const int64_t segmentSize = std::min({clip.end - seek, sampleCount - seek, windowSamples});
      if (segmentSize <= 0) break;  // the clip reaches past the audio
      Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + seconds(seek) + "s)");
      Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" + seconds(segmentSize) + "s)");
      const size_t segmentsBefore = state.segments.size();
      int64_t newSeek = processWindow(state, audioArray, seek, segmentSize, wrapper, stop);
      // A window without segments leaves the count alone, and the next one with segments catches
      // up, because the count is measured from the clip's start. The seek may pass the clip's end,
      // hence the min: for a clip from 16000 to 496000 and a new seek of 512000, the clip adds
      // 480000.
      if (state.segments.size() > segmentsBefore)
        progress_->setCompletedUnitCount(previousProgress + (std::min(clip.end, newSeek) - clip.start));
      seek = newSeek;
    }
  }

  // Accounts for skipped windows and undecoded tails, so a finished run reads as complete. A run
  // that throws does not get here and keeps its partial count.
  progress_->setCompletedUnitCount(progress_->totalUnitCount());
  timings_.decodingLoop = secondsSince(loopStart);
  timings_.fullPipeline = currentAbsoluteTime() - timings_.pipelineStart;
  return finalizeTranscriptionResult(state.tokens, std::move(state.segments), state.detectedLanguage, timings_);
}

void TranscribeTask::setUpDecoderInputs(RunState& state, std::stop_token stop) {
  auto start = Clock::now();
  // The prompt starts as the start-of-transcript token alone; the prefill, if asked for, extends
  // it from the options.
  state.decoderInputs = textDecoder_->prepareDecoderInputs({tokenizer_->specialTokens().startOfTranscriptToken});
  timings_.decodingInit = secondsSince(start);
  Logging::debug("Decoder init time: " + quorvane::describe(timings_.decodingInit));

  start = Clock::now();
  if (state.options.usePrefillPrompt)
    state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, state.options, stop);
  // Read after the optional prefill, because that is the state later resets return to. Without a
  // prefill it is the length of the freshly prepared inputs.
  state.prefilledCacheLength = static_cast<int>(state.decoderInputs->cacheLength()->valueAt(0));
  timings_.prefill = secondsSince(start);
  Logging::debug("Prefill time: " + quorvane::describe(timings_.prefill));
  Logging::debug("Prefill prompt: " + promptAsTokenStrings(state.decoderInputs->initialPrompt()));
}

int64_t TranscribeTask::processWindow(RunState& state, std::span<const float> audioArray, int64_t seek,
                                      int64_t segmentSize, const DecodingCallback& callback, std::stop_token stop) {
  const int64_t windowLength = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
  // subspan copies nothing and checks nothing; run has already limited segmentSize to the samples
  // left after seek.
  auto encoderOutput = encodeWindow(audioArray.subspan(seek, segmentSize), seek, segmentSize, windowLength, stop);

  Logging::info("Decoding " + seconds(seek) + "s - " + seconds(seek + segmentSize) + "s");
  throwIfCancelled(stop);
  DecodingResult result = decodeWithFallback(state, AudioEncoderOutputType(encoderOutput), callback, stop);
  // Comes after the decoding, fallbacks included, so each attempt at the first window still sees
  // the prefix.
  dropPrefix(state, stop);

  const auto windowingStart = Clock::now();
  const auto& special = tokenizer_->specialTokens();
  auto found = segmentSeeker_->findSeekPointAndSegments(
      result, state.options, static_cast<int64_t>(state.segments.size()), seek, segmentSize, kSampleRate,
      special.timeTokenBegin, special.specialTokenBegin, *tokenizer_);
  // The seeker's answer may not move the seek backwards.
  int64_t newSeek = std::max(seek, found.seek);
  newSeek = addWordTimings(state, result, found.segments, seek, segmentSize, newSeek);
  // Applied after the word timings, which can push the seek further. With seek 0, a last word
  // ending at 28 s (448000) and a maximum of 160000, the next window starts at 160000.
  if (state.options.maxWindowSeek) newSeek = std::min(newSeek, seek + *state.options.maxWindowSeek);
  // A window must move the seek forward, or the same window would be decoded again and again (a last
  // timestamp of <|0.00|>, a non-positive maxWindowSeek): count the whole window as consumed.
  if (newSeek <= seek) newSeek = seek + segmentSize;

  // Also reached when addWordTimings has removed every segment for having no duration.
  if (!found.segments || found.segments->empty()) {
    // Skipped as silent: not counted as a window. The decoding still moved the masks, so they go back
    // to the prefilled state before the next window.
    resetDecoderInputs(state);
    return newSeek;
  }

  // The hook runs before the numbering, so segments it adds or removes still end up with
  // consecutive ids.
  auto segments = windowPostProcess(seek, segmentSize, std::move(*found.segments));
  // Numbered here rather than trusting the seeker's ids: segments dropped for having no duration would
  // otherwise leave gaps and repeats. Before the callback, so that it sees the result's ids.
  for (size_t i = 0; i < segments.size(); ++i) segments[i].id = static_cast<int64_t>(state.segments.size() + i);
  if (state.options.verbose) logSegments(segments);
  // Runs synchronously on the run's thread. The segments are moved away right after, so a callback
  // that wants to keep them has to copy them.
  if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(segments);
  // The tokens are copied out first, since the move on the next line empties the segment.
  for (auto& segment : segments) {
    state.tokens.insert(state.tokens.end(), segment.tokens.begin(), segment.tokens.end());
    state.segments.push_back(std::move(segment));
  }
  // Includes the word alignment and the time spent in the discovery callback.
  timings_.decodingWindowing += secondsSince(windowingStart);
  timings_.totalDecodingWindows += 1;
  // Must follow the increment above, from which the published number is computed.
  publishWindowId();
  resetDecoderInputs(state);
  return newSeek;
}

std::shared_ptr<MLMultiArray> TranscribeTask::encodeWindow(std::span<const float> windowSamples, int64_t seek,
                                                           int64_t segmentSize, int64_t windowLength,
                                                           std::stop_token stop) {
  const auto windowStart = Clock::now();
  // The model input has a fixed length, so a short last window is filled up: 5 s of audio still
  // become a windowLength array.
  auto padded = audioProcessor_->padOrTrim(windowSamples, 0, windowLength);
  if (!padded) throw WhisperError::transcriptionFailed("Audio samples are nil");
  auto window = std::make_shared<MLMultiArray>(std::move(*padded));
  windowPreprocess(*window, seek, segmentSize);
  timings_.audioProcessing += secondsSince(windowStart);
  timings_.totalAudioProcessingRuns += 1;

  // Cancellation is checked between the stages here as well as being handed to them, so a request
  // made during one stage stops the next from starting.
  throwIfCancelled(stop);
  auto start = Clock::now();
  auto mel = featureExtractor_->logMelSpectrogram(AudioProcessorOutputType(window), stop);
  if (!mel.has_value()) throw WhisperError::transcriptionFailed("Mel output is nil");
  timings_.logmels += secondsSince(start);
  timings_.totalLogmelRuns += 1;

  throwIfCancelled(stop);
  start = Clock::now();
  auto encoded = audioEncoder_->encodeFeatures(mel, stop);
  if (!encoded.has_value()) throw WhisperError::transcriptionFailed("Encoder output is nil");
  auto encoderOutput = multiArrayOf(encoded);
  if (!encoderOutput) throw WhisperError::transcriptionFailed("Encoder output is nil");
  // The decoder gets the encoder output before any decodeText call for this window; the time this
  // takes counts as encoding.
  textDecoder_->prepareEncoderOutput(encoded, stop);
  timings_.encoding += secondsSince(start);
  timings_.totalEncodingRuns += 1;
  return encoderOutput;
}

DecodingResult TranscribeTask::decodeWithFallback(RunState& state, const AudioEncoderOutputType& encoderOutput,
                                                  const DecodingCallback& progressWrapper, std::stop_token stop) {
  profiling::ScopedSignpost interval("Decode", profiling::transcribeTask());
  const DecodingOptions& options = state.options;
  // A negative count means no fallback, which leaves the one attempt at the base temperature.
  const int64_t fallbacks = std::max<int64_t>(options.temperatureFallbackCount, 0);
  std::vector<float> temperatures;
  std::string listed = "[";
  for (int64_t i = 0; i <= fallbacks; ++i) {
    // Base 0, increment 0.2 and 5 fallbacks give six attempts: 0, 0.2, 0.4, 0.6, 0.8 and 1.0.
    // Multiplying rather than adding step by step keeps rounding errors from piling up.
    temperatures.push_back(options.temperature + static_cast<float>(i) * options.temperatureIncrementOnFallback);
    listed += (i ? ", " : "") + quorvane::describe(temperatures.back());
  }
  Logging::debug("Decoding with temperatures " + listed + "]");

  // Holds the latest attempt even if it asked for a fallback, so when all temperatures are used up
  // the last result is returned as it is.
  std::optional<DecodingResult> answer;
  for (size_t i = 0; i < temperatures.size(); ++i) {
    const float temperature = temperatures[i];
    Logging::info("Decoding Temperature: " + quorvane::describe(temperature));
    const auto attemptStart = Clock::now();
    const std::unique_ptr<TokenSampling> sampler = makeSampler(options, temperature);
    // A copy per attempt, so a detected language does not enter the run's options. The language
    // there stays unset, and detection runs again on the next attempt and the next window.
    DecodingOptions attemptOptions = options;

    if (textDecoder_->isModelMultilingual() && !options.language && options.detectLanguage) {
      try {
        auto detected = textDecoder_->detectLanguage(encoderOutput, *state.decoderInputs, *sampler, attemptOptions,
                                                     temperature, stop);
        state.detectedLanguage = detected.language;
        attemptOptions.language = detected.language;
      } catch (const WhisperError&) {
        state.detectedLanguage.reset();
        attemptOptions.language.reset();
      }
      // The prompt was prefilled before the language was known, so it is built again from the
      // attempt's options.
      if (options.usePrefillPrompt) {
        state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, attemptOptions, stop);
        Logging::debug("Prefill prompt updated to: " + promptAsTokenStrings(state.decoderInputs->initialPrompt()));
      }
    }

    DecodingResult result =
        textDecoder_->decodeText(encoderOutput, *state.decoderInputs, *sampler, attemptOptions, progressWrapper, stop);
    // The decoder's own language only fills a gap and does not replace a detected one.
    if (!state.detectedLanguage && !result.language.empty()) state.detectedLanguage = result.language;
    if (result.timings) timings_.addDecodingLoop(*result.timings);

    bool needsFallback = result.fallback && result.fallback->needsFallback;
    if (needsFallback) {
      state.fallbackCount = static_cast<int64_t>(i);
      timings_.decodingFallback += secondsSince(attemptStart);
      timings_.totalDecodingFallbacks = static_cast<double>(state.fallbackCount);
      publishWindowId();
      // Puts the inputs back to the prefilled state, so the next temperature does not start behind
      // the rejected tokens.
      resetDecoderInputs(state);
      Logging::info("Fallback #" + std::to_string(i + 1) + " (" + result.fallback->fallbackReason + ")");
    }
    // Moved only after the fallback reason has been logged; the loop test below uses the saved
    // flag because result is then moved from.
    answer = std::move(result);
    if (!needsFallback) break;
  }
  if (!answer) throw WhisperError::decodingFailed("Decoding failed");
  // The explicit move matters: returning the optional's content by name would copy the result.
  return std::move(*answer);
}

std::unique_ptr<TokenSampling> TranscribeTask::makeSampler(const DecodingOptions& options, float temperature) const {
  const int endToken = tokenizer_->specialTokens().endToken;
  if (!options.usesBeamSearch(temperature)) return std::make_unique<GreedyTokenSampler>(temperature, endToken, options);
  // The cast cannot narrow, because requireValidBeamSearch has checked the range at the start of
  // the run.
  return std::make_unique<BeamSearchTokenSampler>(static_cast<int>(options.beamSize), endToken, options.patience,
                                                  options.lengthPenalty);
}

int64_t TranscribeTask::addWordTimings(RunState& state, const DecodingResult& result,
                                       std::optional<std::vector<TranscriptionSegment>>& segments, int64_t seek,
                                       int64_t segmentSize, int64_t newSeek) {
  // Without a request for word timings, or without alignment weights in the result, segments and
  // seek stay as the seeker gave them.
  if (!state.options.wordTimestamps || !result.cache || !result.cache->alignmentWeights) return newSeek;
  const auto start = Clock::now();
  // May only borrow the matrix held by result, so it must not be kept beyond this call.
  const auto weights = alignmentRowsOfResult(*result.cache->alignmentWeights, state.decoderInputs->initialPrompt());
  auto withWords = segmentSeeker_->addWordTimestamps(
      segments.value_or(std::vector<TranscriptionSegment>{}), *weights, *tokenizer_, seek,
      segmentSize, Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations,
      static_cast<float>(seek) / kSampleRate, state.options, timings_);
  timings_.decodingWordTimestamps += secondsSince(start);
  timings_.totalTimestampAlignmentRuns += 1;

  segments = std::move(withWords);
  if (segments) {
    // Written as a negation so that a segment with a NaN time is dropped as well as one with end
    // <= start.
    std::erase_if(*segments, [](const TranscriptionSegment& segment) { return !(segment.end > segment.start); });
    // Can only push the seek forward: a last segment ending at 12.5 s gives 200000, which counts
    // if the seeker stopped earlier.
    if (!segments->empty())
      newSeek = std::max(newSeek, static_cast<int64_t>(segments->back().end * static_cast<float>(kSampleRate)));
    if (state.options.verbose) logWords(*segments);
  }
  return newSeek;
}

void TranscribeTask::dropPrefix(RunState& state, std::stop_token stop) {
  // The reset below makes this the exit for every later window.
  if (!state.options.prefixTokens) return;
  // Clears the run's own copy; the caller's options keep their prefix.
  state.options.prefixTokens.reset();
  if (!state.options.usePrefillPrompt) return;  // the prompt never held it
  // The prefilled positions do not depend on the prefix, so the cache length to reset to stays.
  state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, state.options, stop);
  Logging::debug("Prefill prompt without the prefix: " + promptAsTokenStrings(state.decoderInputs->initialPrompt()));
}

std::shared_ptr<const MLMultiArray> TranscribeTask::alignmentRowsOfResult(const MLMultiArray& weights,
                                                                          const std::vector<int>& prompt) const {
  const auto start = std::find(prompt.begin(), prompt.end(), tokenizer_->specialTokens().startOfTranscriptToken);
  // If the prompt lacks the token, no rows are skipped.
  const int first = start == prompt.end() ? 0 : static_cast<int>(start - prompt.begin());
  const auto& shape = weights.shape();
  // The pointer shares ownership with an empty owner, so it frees nothing and stays valid only as
  // long as weights does. Matrices that are not two-dimensional, or that have no row at first, are
  // also passed on whole.
  if (first == 0 || shape.size() != 2 || first >= shape[0])
    return std::shared_ptr<const MLMultiArray>(std::shared_ptr<void>(), &weights);
  auto rows = std::make_shared<MLMultiArray>(std::vector<int>{shape[0] - first, shape[1]}, weights.dataType());
  const size_t rowBytes = static_cast<size_t>(shape[1]) * quorvane::elementSize(weights.dataType());
  // Relies on rows lying one after another without gaps. For a 10 x 4 matrix and first = 3, the
  // copy starts 12 elements in and fills a 7 x 4 result.
  std::memcpy(rows->dataPointer(), static_cast<const std::byte*>(weights.dataPointer()) + first * rowBytes,
              rows->count() * quorvane::elementSize(weights.dataType()));
  return rows;
}

void TranscribeTask::resetDecoderInputs(RunState& state) {
  state.decoderInputs->reset(state.prefilledCacheLength, state.maxTokenContext);
}

void TranscribeTask::publishWindowId() {
  windowIdentity_->windowId = static_cast<int64_t>(timings_.totalDecodingWindows - timings_.totalDecodingFallbacks);
}

DecodingCallback TranscribeTask::progressWrapper(DecodingCallback callback) const {
  // An empty callback stays empty instead of being wrapped, because calling it through the wrapper
  // would throw.
  if (!callback) return nullptr;
  std::weak_ptr<WindowIdentity> identity = windowIdentity_;
  return [identity, callback = std::move(callback)](const TranscriptionProgress& progress) -> std::optional<bool> {
    // The lock keeps the identity alive for the length of this call, even if the task is destroyed
    // meanwhile.
    auto task = identity.lock();
    if (!task) return std::nullopt;
    // The decoder's progress is const, so the window number goes into a copy.
    TranscriptionProgress numbered = progress;
    numbered.windowId = task->windowId.load();
    return callback(numbered);
  };
}

std::string TranscribeTask::promptAsTokenStrings(const std::vector<int>& prompt) const {
  std::string text = "[";
  // An id the tokenizer does not know is shown as "nil".
  for (size_t i = 0; i < prompt.size(); ++i)
    text += (i ? ", \"" : "\"") + tokenizer_->convertIdToToken(prompt[i]).value_or("nil") + "\"";
  return text + "]";
}

void TranscribeTask::windowPreprocess(const MLMultiArray& /*window*/, int64_t /*seek*/, int64_t /*segmentSize*/) {}

std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(int64_t /*seek*/, int64_t /*segmentSize*/,
                                                                    std::vector<TranscriptionSegment> originalSegments) {
  return originalSegments;
}

std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<int>& tokens, std::vector<TranscriptionSegment> segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) const {
  const int specialTokenBegin = tokenizer_->specialTokens().specialTokenBegin;
  // Ids from specialTokenBegin upward carry no text and are left out. The rest is decoded in one
  // go, so a character whose bytes are spread over several tokens comes out whole even across a
  // segment boundary.
  std::vector<int> textTokens;
  for (int token : tokens)
    if (token < specialTokenBegin) textTokens.push_back(token);
  std::string text = trimmedWhitespace(tokenizer_->decode(textTokens));
  return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                               language.value_or(std::string(Constants::defaultLanguageCode)),
                                               timings);
}

}  // namespace veltran
