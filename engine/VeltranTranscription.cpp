// Veltran's transcription entry points: single arrays and files, batches, voice-activity chunking and
// language detection.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "engine-support/runtime/MLModel.h"
#include "engine/decoding/TokenSampler.h"
#include "engine/pipeline/AudioChunker.h"
#include "engine/pipeline/ComputePool.h"
#include "engine/Veltran.h"

namespace veltran {

namespace fs = std::filesystem;
using quorvane::Logging;
using quorvane::Progress;

namespace {

// Fallback window length, in samples, for a feature extractor that reports no window size of its
// own.
constexpr int64_t kDefaultWindowSamples = 480000;
constexpr int64_t kChunkWindowPadding = Constants::sampleRate;  // one second

// Uses the steady clock, so a change of the system time during a measurement can't distort the
// result or make it negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both language detection and the choice between chunked and single runs take the window length
// from here, so they agree on it.
int64_t windowSamplesOf(const FeatureExtracting& featureExtractor) {
  return featureExtractor.windowSamples().value_or(kDefaultWindowSamples);
}

// Wraps the error in an exception_ptr, the form that caught exceptions also take in an outcome, so
// a failure built here can be rethrown and examined like any other.
TranscriptionOutcome failureOf(WhisperError error) {
  return TranscriptionOutcome::failure(std::make_exception_ptr(std::move(error)));
}

// A chunk's outcome in the chunker's terms; errors of other kinds keep their message.
ChunkTranscription asChunkTranscription(const TranscriptionOutcome& outcome) {
  if (outcome.succeeded()) return outcome.results;
  // An exception_ptr hides the type it holds, so the error is rethrown and caught again to tell a
  // WhisperError from the rest. This needs a stored exception, which is why success returns first.
  try {
    std::rethrow_exception(outcome.error);
  } catch (const WhisperError& error) {
    return error;
  } catch (...) {
    return WhisperError::transcriptionFailed(outcome.errorMessage());
  }
}

// A chunk's failure as the failure of the whole recording: same case, the chunk's time range named.
WhisperError chunkFailure(const WhisperError& error, int64_t startSample, int64_t endSample) {
  // Sample positions become seconds by dividing by the sample rate: a start of 2.5 times the rate
  // prints as "2.50 s". The casts to double keep the fraction, and snprintf cuts off text that
  // would overrun the buffer.
  char range[96];
  std::snprintf(range, sizeof range, "from %.2f s to %.2f s", static_cast<double>(startSample) / Constants::sampleRate,
                static_cast<double>(endSample) / Constants::sampleRate);
  return {error.errorCase(), "Transcribing the audio " + std::string(range) + " failed: " + error.message()};
}

// Keeps length and order, so entry i still belongs to input i. A failed input becomes nullopt and
// its error is dropped; callers who need the reason use the transcribeWithResults variants.
std::vector<std::optional<TranscriptionResults>> optionalResults(const std::vector<TranscriptionOutcome>& outcomes) {
  std::vector<std::optional<TranscriptionResults>> answer;
  answer.reserve(outcomes.size());
  for (const auto& outcome : outcomes)
    answer.push_back(outcome.succeeded() ? std::optional(outcome.results) : std::nullopt);
  return answer;
}

}  // namespace

// Without a registered callback this does nothing, so callers report states unconditionally.
void Veltran::reportTranscriptionState(TranscriptionState state) const {
  if (transcriptionStateCallback_) transcriptionStateCallback_(state);
}

// ---- Language detection ----

LanguageDetection Veltran::detectLanguage(const std::string& audioPath, std::stop_token stop) {
  // With an error_code, exists() doesn't throw; a path whose status can't be read gives false and
  // ends in the same loadAudioFailed as a path that isn't there.
  std::error_code error;
  if (!fs::exists(audioPath, error)) throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
  AudioFile file(audioPath);
  constexpr double kFirstWindowSeconds = 30.0;
  // Only the first 30 seconds are loaded, since detection looks at a single window and the rest of
  // a long recording would be read for nothing.
  AudioBuffer buffer = AudioProcessor::loadAudio(file, ChannelMode::sumChannels(), 0.0, kFirstWindowSeconds);
  const std::vector<float> samples = AudioProcessor::convertBufferToArray(buffer, AudioProcessor::kArrayChunkSize);
  return detectLangauge(samples, stop);
}

// Runs one window through the same stages as a transcription: pad or trim, mel spectrogram,
// encoder, then the decoder's language step. Each stage's empty result becomes a WhisperError, so
// no later stage receives missing input.
LanguageDetection Veltran::detectLangauge(std::span<const float> audioArray, std::stop_token stop) {
  // Loading comes first because the multilingual check and the tokenizer check below ask about the
  // loaded model.
  if (modelState() != ModelState::loaded) loadModels();
  if (!textDecoder_->isModelMultilingual())
    throw WhisperError::decodingFailed("Language detection not supported for this model");
  if (!tokenizer_) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

  DecodingOptions options;
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  // The decoder is primed with the start-of-transcript token alone. In Whisper's token order the
  // language token comes next, so the decoder's first prediction is the language.
  auto inputs = textDecoder_->prepareDecoderInputs({tokenizer_->specialTokens().startOfTranscriptToken});
  // Audio shorter than the window is padded and longer audio is cut, starting at sample 0, so the
  // extractor gets the fixed length it expects.
  auto window = audioProcessor_->padOrTrim(audioArray, 0, windowSamplesOf(*featureExtractor_));
  if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
  auto mel = featureExtractor_->logMelSpectrogram(
      AudioProcessorOutputType(std::make_shared<quorvane::MLMultiArray>(std::move(*window))), stop);
  if (!mel.has_value()) throw WhisperError::transcriptionFailed("Mel output is nil");
  auto encoded = audioEncoder_->encodeFeatures(mel, stop);
  if (!encoded.has_value()) throw WhisperError::transcriptionFailed("Encoder output is nil");

  GreedyTokenSampler sampler(0.0f, tokenizer_->specialTokens().endToken, options);
  DecodingResult result;
  // Cancellation keeps its own type so callers can tell it from a failure; its handler must stay
  // ahead of the general one, as handlers are tried in order. Other exceptions become a
  // decodingFailed with a fixed message.
  try {
    result = textDecoder_->detectLanguage(encoded, *inputs, sampler, options, 0.0f, stop);
  } catch (const quorvane::MLCancellationError&) {
    throw;
  } catch (const std::exception&) {
    throw WhisperError::decodingFailed("Language detection failed");
  }
  return {result.language, result.languageProbs};
}

// ---- Files ----

std::vector<std::optional<TranscriptionResults>> Veltran::transcribe(
    const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    DecodingCallback callback, std::stop_token stop) {
  return optionalResults(transcribeWithResults(audioPaths, decodeOptions, std::move(callback), stop));
}

// Loads all files first, transcribes those that loaded as one batch, then merges load errors and
// transcripts back into the order of the paths. A file that can't be loaded therefore costs only
// its own entry.
std::vector<TranscriptionOutcome> Veltran::transcribeWithResults(const std::vector<std::string>& audioPaths,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 DecodingCallback callback, std::stop_token stop) {
  reportTranscriptionState(TranscriptionState::convertingAudio);
  const auto start = std::chrono::steady_clock::now();
  std::vector<AudioLoadOutcome> loaded = AudioProcessor::loadAudio(audioPaths, audioInputConfig_.channelMode);
  std::vector<std::vector<float>> arrays;
  // Moving the samples out empties the vector but leaves the variant holding the same alternative,
  // so the merge below can still tell loaded files from failed ones.
  for (auto& outcome : loaded)
    if (auto* samples = std::get_if<std::vector<float>>(&outcome)) arrays.push_back(std::move(*samples));
  const double loading = secondsSince(start);
  // The time covers loading the whole list, not one file.
  currentTimings_.modify([&](TranscriptionTimings& timings) { timings.audioLoading = loading; });
  Logging::debug("Total Audio Loading and Converting Time:", loading);

  reportTranscriptionState(TranscriptionState::transcribing);
  std::vector<TranscriptionOutcome> transcribed =
      transcribeWithResults(arrays, decodeOptions, std::move(callback), stop);

  std::vector<TranscriptionOutcome> answer;
  answer.reserve(audioPaths.size());
  // Index into the transcripts, which skip files that failed to load. With files A, B, C and B
  // unreadable, transcribed holds A and C: A takes index 0, B's error takes none, and C takes
  // index 1.
  size_t next = 0;
  for (const auto& outcome : loaded) {
    if (const auto* error = std::get_if<WhisperError>(&outcome))
      answer.push_back(failureOf(*error));
    else if (next < transcribed.size())
      answer.push_back(transcribed[next++]);
  }
  reportTranscriptionState(TranscriptionState::finished);
  return answer;
}

// Errors still throw here; a null pointer means only that the transcription gave no results.
// Results after the first are discarded.
std::shared_ptr<TranscriptionResult> Veltran::transcribeFirst(const std::string& audioPath,
                                                              const std::optional<DecodingOptions>& decodeOptions,
                                                              DecodingCallback callback, std::stop_token stop) {
  TranscriptionResults results = transcribe(audioPath, decodeOptions, std::move(callback), stop);
  return results.empty() ? nullptr : results.front();
}

// Unlike the batch variants, this throws on failure instead of returning an outcome.
TranscriptionResults Veltran::transcribe(const std::string& audioPath,
                                         const std::optional<DecodingOptions>& decodeOptions, DecodingCallback callback,
                                         std::stop_token stop) {
  reportTranscriptionState(TranscriptionState::convertingAudio);
  // Declared outside the timing block because the transcription below works on a span over it, so
  // the samples must live until that call returns.
  std::vector<float> audioArray;
  {
    const auto start = std::chrono::steady_clock::now();
    // Timed and logged whether loading succeeds or not.
    struct LoadingReport {
      Veltran& engine;
      std::chrono::steady_clock::time_point start;
      // Runs at the block's closing brace, before the transcribing state is reported, so the
      // measured time contains loading only.
      ~LoadingReport() {
        const double seconds = secondsSince(start);
        engine.currentTimings_.modify([&](TranscriptionTimings& timings) { timings.audioLoading = seconds; });
        Logging::debug("Audio loading and convert time:", seconds);
        Logging::logCurrentMemoryUsage("Audio Loading and Convert");
      }
    } report{*this, start};
    audioArray = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig_.channelMode);
  }
  reportTranscriptionState(TranscriptionState::transcribing);
  TranscriptionResults results;
  try {
    // The null segment callback makes the array overload fall back to segmentDiscoveryCallback_.
    results = transcribe(std::span<const float>(audioArray), decodeOptions, std::move(callback), nullptr, stop);
  } catch (...) {
    // The finished state is reported on this path too, so a listener sees the transcribing state
    // end even when the error travels on.
    reportTranscriptionState(TranscriptionState::finished);
    throw;
  }
  reportTranscriptionState(TranscriptionState::finished);
  return results;
}

// ---- Arrays ----

std::vector<std::optional<TranscriptionResults>> Veltran::transcribe(
    const std::vector<std::vector<float>>& audioArrays, const std::optional<DecodingOptions>& decodeOptions,
    DecodingCallback callback, std::stop_token stop) {
  return optionalResults(transcribeWithResults(audioArrays, decodeOptions, std::move(callback), stop));
}

std::vector<TranscriptionOutcome> Veltran::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 DecodingCallback callback, std::stop_token stop) {
  // Every array gets its own copy of the same options, which meets the equal-size rule of
  // transcribeWithOptions.
  std::vector<std::optional<DecodingOptions>> options(audioArrays.size(), decodeOptions);
  return transcribeWithOptions(audioArrays, options, std::nullopt, std::move(callback), stop);
}

// The shared core of batches and chunked recordings. Arrays run concurrently in groups, and each
// one's exception is stored in its outcome, so one failure doesn't stop the others.
std::vector<TranscriptionOutcome> Veltran::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<int64_t>>& seekOffsets, DecodingCallback callback, std::stop_token stop) {
  // A size mismatch answers with a single failure, not one per array, so the result's length
  // matches the input's only when the sizes agree.
  if (decodeOptionsArray.size() != audioArrays.size())
    return {failureOf(
        WhisperError::transcriptionFailed("The number of audio arrays and decoding options must be balanced."))};
  if (seekOffsets && seekOffsets->size() != audioArrays.size())
    return {failureOf(
        WhisperError::transcriptionFailed("The number of audio arrays and seek offset indexes must be balanced."))};
  // Returning here keeps an empty request from loading the models.
  if (audioArrays.empty()) return {};

  // Loaded once here rather than by each concurrent child, which would load the same models at once;
  // a failure is every input's outcome, as each child would have met it.
  if (modelState() != ModelState::loaded) {
    try {
      loadModels();
    } catch (...) {
      return std::vector<TranscriptionOutcome>(audioArrays.size(),
                                               TranscriptionOutcome::failure(std::current_exception()));
    }
  }

  // The largest worker count among the options sets the group size; missing options count as 0.
  // Ten arrays with a largest count of 4 run as 0 to 3, 4 to 7 and 8 to 9. If no count is above 0,
  // all ten form one group.
  int64_t workerCount = 0;
  for (const auto& options : decodeOptionsArray)
    workerCount = std::max(workerCount, options ? options->concurrentWorkerCount : int64_t{0});
  const size_t batchSize = workerCount > 0 ? static_cast<size_t>(workerCount) : audioArrays.size();

  // Each child writes only its own slot, so the answer is in input order whatever the completion order.
  std::vector<TranscriptionOutcome> answer(audioArrays.size());
  for (size_t batchStart = 0; batchStart < audioArrays.size(); batchStart += batchSize) {
    const size_t batchEnd = std::min(audioArrays.size(), batchStart + batchSize);
    std::vector<std::function<void()>> children;
    for (size_t position = batchStart; position < batchEnd; ++position) {
      // position is captured by value because the loop goes on changing it. Everything else is
      // captured by reference to this call's locals and parameters, so the children must have
      // finished before this function returns.
      children.push_back([&, position] {
        std::optional<int64_t> seekOffset;
        if (seekOffsets) seekOffset = (*seekOffsets)[position];
        answer[position] = transcribeBatchEntry(audioArrays[position], decodeOptionsArray[position],
                                                static_cast<int64_t>(position), seekOffset, callback, stop);
      });
    }
    // The next group is built only after this call returns, which is what keeps the worker count
    // as the limit.
    ComputePool::shared().runAll(std::move(children));
  }
  return answer;
}

// Runs one array through the ordinary transcribe overload and turns whatever it throws,
// cancellation included, into a failed outcome, so no exception escapes into the pool.
TranscriptionOutcome Veltran::transcribeBatchEntry(const std::vector<float>& audioArray,
                                                   const std::optional<DecodingOptions>& options, int64_t position,
                                                   std::optional<int64_t> seekOffset, const DecodingCallback& callback,
                                                   std::stop_token stop) {
  // Stays empty when the caller gave no callback, so later code can still test for its absence.
  DecodingCallback numbered;
  if (callback) {
    numbered = [&callback, position](const TranscriptionProgress& progress) {
      TranscriptionProgress copy = progress;
      // The window id is replaced by the array's position in the whole input, not in its group, so
      // a caller can tell apart progress that arrives interleaved from concurrent arrays.
      copy.windowId = position;
      return callback(copy);
    };
  }
  SegmentDiscoveryCallback segments = segmentDiscoveryCallback_;
  if (seekOffset) {
    // A chunk's segments count seek from the chunk's own start. Adding the offset places them in
    // the recording: seek 1000 in a chunk that begins at sample 50000 is reported as 51000. The
    // shift is made on a copy, as the found segments are const.
    segments = [this, offset = *seekOffset](const std::vector<TranscriptionSegment>& found) {
      if (!segmentDiscoveryCallback_) return;
      std::vector<TranscriptionSegment> shifted = found;
      for (auto& segment : shifted) segment.seek += offset;
      segmentDiscoveryCallback_(shifted);
    };
  }
  try {
    return TranscriptionOutcome::success(
        transcribe(std::span<const float>(audioArray), options, numbered, segments, stop));
  } catch (...) {
    return TranscriptionOutcome::failure(std::current_exception());
  }
}

std::shared_ptr<TranscriptionResult> Veltran::transcribeFirst(std::span<const float> audioArray,
                                                              const std::optional<DecodingOptions>& decodeOptions,
                                                              DecodingCallback callback, std::stop_token stop) {
  TranscriptionResults results = transcribe(audioArray, decodeOptions, std::move(callback), nullptr, stop);
  return results.empty() ? nullptr : results.front();
}

TranscriptionResults Veltran::transcribe(std::span<const float> audioArray,
                                         const std::optional<DecodingOptions>& decodeOptions, DecodingCallback callback,
                                         SegmentDiscoveryCallback segmentCallback, std::stop_token stop) {
  const int64_t windowSamples = windowSamplesOf(*featureExtractor_);
  // Chunking needs both the vad strategy and audio longer than one window; exactly one window is
  // still a single task. This also ends the recursion: chunks come back through this overload with
  // the same strategy, and one no longer than a window goes straight to runTranscribeTask.
  const bool chunked = decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad &&
                       static_cast<int64_t>(audioArray.size()) > windowSamples;
  TranscriptionResults results =
      chunked ? transcribeInChunks(audioArray, *decodeOptions, windowSamples, std::move(callback), stop)
              : runTranscribeTask(audioArray, decodeOptions, std::move(callback),
                                  segmentCallback ? std::move(segmentCallback) : segmentDiscoveryCallback_, stop);
  if (decodeOptions && decodeOptions->verbose) {
    Logging::info("Total Transcription Results:", results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      Logging::debug("[Result " + std::to_string(i) + "]");
      results[i]->logSegments();
    }
  }
  return results;
}

// Splits the recording at points chosen by voice activity, transcribes the chunks through
// transcribeWithOptions, and shifts their results back to the recording's time. It is all or
// nothing: one failed chunk fails the recording.
TranscriptionResults Veltran::transcribeInChunks(std::span<const float> audioArray, const DecodingOptions& options,
                                                 int64_t windowSamples, DecodingCallback callback,
                                                 std::stop_token stop) {
  // EnergyVAD stands in when no detector has been set.
  auto detector = voiceActivityDetector_ ? voiceActivityDetector_ : std::make_shared<EnergyVAD>();
  VADAudioChunker chunker(kChunkWindowPadding, detector);
  std::vector<AudioChunk> chunks = chunker.chunkAll(audioArray, windowSamples, options);
  Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
  const auto progress = progress_.get();
  // Each chunk's task later adds a child worth one unit, so the total must be at least the chunk
  // count. It is only ever raised: with 5 chunks it becomes 5, and the tasks' own minimum of 1
  // leaves it there.
  progress->setTotalUnitCount(std::max(progress->totalUnitCount(), static_cast<int64_t>(chunks.size())));

  DecodingOptions chunkOptions = options;
  // The chunker has already received the original options with the clip timestamps. Those count
  // from the recording's start and would point to the wrong place inside a chunk.
  chunkOptions.clipTimestamps.clear();
  // The prefix starts the transcript, so only the first chunk begins with it.
  std::vector<std::optional<DecodingOptions>> optionsOfChunks(chunks.size(), chunkOptions);
  for (size_t i = 1; i < optionsOfChunks.size(); ++i) optionsOfChunks[i]->prefixTokens.reset();
  std::vector<std::vector<float>> arrays;
  std::vector<int64_t> offsets, ends;
  for (auto& chunk : chunks) {
    offsets.push_back(chunk.seekOffsetIndex);
    // The end must be computed before the move below, which empties audioSamples. Both ends are
    // kept for the error message.
    ends.push_back(chunk.seekOffsetIndex + static_cast<int64_t>(chunk.audioSamples.size()));
    arrays.push_back(std::move(chunk.audioSamples));  // the chunker's shifting reads only the offsets
  }
  std::vector<TranscriptionOutcome> outcomes =
      transcribeWithOptions(arrays, optionsOfChunks, offsets, std::move(callback), stop);
  // Tested before the outcomes are read: cancelled children return as failed outcomes, and
  // asChunkTranscription would turn their cancellation into an ordinary transcription failure.
  if (stop.stop_requested()) {
    replaceProgress();
    throw quorvane::MLCancellationError();
  }
  // A transcript with a chunk missing (or, when all fail, an empty one) would pass for a complete one.
  std::vector<ChunkTranscription> chunkResults;
  chunkResults.reserve(outcomes.size());
  // Outcomes are read in chunk order, so with several failures the earliest one in the recording
  // is thrown, whichever happened first.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    chunkResults.push_back(asChunkTranscription(outcomes[i]));
    if (const auto* error = std::get_if<WhisperError>(&chunkResults.back()))
      throw chunkFailure(*error, offsets[i], ends[i]);
  }
  // Results and chunks are paired by index, which holds because the outcomes come back in input
  // order.
  return AudioChunking::updateSeekOffsetsForResults(chunkResults, chunks);
}

// ---- One task ----

std::unique_ptr<TranscribeTask> Veltran::setupTranscribeTask(
    TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer) {
  // Only the audio processor has a default; the other components are handed on as given.
  return std::make_unique<TranscribeTask>(
      std::move(currentTimings), std::move(progress),
      audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>(), std::move(audioEncoder),
      std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
}

// Where single and chunked runs both end: one TranscribeTask over one array, with its progress
// hung under the engine's.
TranscriptionResults Veltran::runTranscribeTask(std::span<const float> audioArray,
                                                const std::optional<DecodingOptions>& decodeOptions,
                                                DecodingCallback callback, SegmentDiscoveryCallback segmentCallback,
                                                std::stop_token stop) {
  // Batches have loaded the models by now; this serves direct calls with a single array.
  if (modelState() != ModelState::loaded) loadModels();
  if (!tokenizer_) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  // Checked before the child progress is attached, so a request that is already cancelled adds no
  // unit that would never complete.
  if (stop.stop_requested()) {
    replaceProgress();
    throw quorvane::MLCancellationError();
  }
  auto child = std::make_shared<Progress>();
  const auto parent = progress_.get();
  // Guarantees room for this task's one unit without lowering a larger total set for chunks.
  parent->setTotalUnitCount(std::max<int64_t>(parent->totalUnitCount(), 1));
  parent->addChild(child, 1);

  // The task starts from the timings recorded so far, which include the audio loading time when
  // the samples came from a file.
  auto task = setupTranscribeTask(currentTimings_.get(), child, audioProcessor_, audioEncoder_, featureExtractor_,
                                  segmentSeeker_, textDecoder_, tokenizer_);
  task->setSegmentDiscoveryCallback(std::move(segmentCallback));
  std::shared_ptr<TranscriptionResult> result;
  try {
    result = task->run(audioArray, decodeOptions, std::move(callback), stop);
  } catch (const quorvane::MLCancellationError&) {
    replaceProgress();
    throw;
  }
  if (decodeOptions && decodeOptions->verbose) result->logTimings();
  // With several chunks the parent finishes only once their units are done: after one of three it
  // is still running and stays in place for the others.
  if (progress_.get()->isFinished()) replaceProgress();
  // One task gives exactly one result; longer lists come from chunked recordings.
  return {result};
}

}  // namespace veltran
