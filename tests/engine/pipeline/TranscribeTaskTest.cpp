#include "engine/pipeline/TranscribeTask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stop_token>

#include "engine-support/runtime/MLModel.h"
#include "engine/decoding/TextDecoder.h"
#include "support/ExpectError.h"
#include "support/ModelFreeDecoder.h"
#include "support/ScriptedTokenizer.h"
#include "support/TestModels.h"
#include "support/TokenizerTestData.h"

namespace veltran {
namespace {

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using testsupport::ScriptedTokenizer;
using T = ScriptedTokenizer;

// Samples per second. Seeks and progress are counted in samples, so 28 s is 448000.
constexpr int64_t kRate = 16000;
// Cache length after prefilling. It stays 3 although the prompt has four or more tokens. A decode
// call that starts at another position shows that an earlier attempt or window left its state in
// the inputs.
constexpr int kPrefilled = 3;

std::shared_ptr<const ScriptedTokenizer> makeTokenizer() {
  return std::make_shared<ScriptedTokenizer>(std::vector<std::string>{" hello", " world", "!", " again"});
}

// Sample i of the test audio holds i + 1, so a window's first value tells where it was cut.
std::vector<float> ramp(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  // Starting at 1 keeps 0 free as the mark of padding. A float holds whole numbers exactly up to
  // 2^24, and the longest ramp here, 65 s, ends at 1040000, so a seek can be read back without
  // rounding.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1);
  return samples;
}

// Records every window it is given and hands the window on as its "spectrogram".
class RecordingFeatureExtractor : public FeatureExtracting {
 public:
  struct Window {
    int64_t seek;           // read back from the first sample
    int64_t filledSamples;  // samples before the zero padding
  };
  std::optional<int> melCount() const override { return 80; }
  std::optional<int> windowSamples() const override { return std::nullopt; }  // the default 480 000
  FeatureExtractorOutputType logMelSpectrogram(const AudioProcessorOutputType& fromAudio, std::stop_token) override {
    auto window = multiArrayOf(fromAudio);
    const float* samples = window->data<float>();
    // The ramp holds no zero, so the first zero is where padding starts; in a full window the scan
    // runs to count().
    int64_t filled = 0;
    while (filled < static_cast<int64_t>(window->count()) && samples[filled] != 0) ++filled;
    // A first sample of 448001 gives seek 448000. The entry is made before the failing check, so a
    // run that fails here has recorded its window as well.
    windows.push_back({static_cast<int64_t>(samples[0]) - 1, filled});
    if (failing) return {};
    return fromAudio;
  }
  std::vector<Window> windows;
  bool failing = false;
};

class PassingEncoder : public AudioEncoding {
 public:
  std::optional<int> embedSize() const override { return 4; }
  AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features, std::stop_token) override {
    if (failing) return {};
    // The window itself goes on as the encoder output, which is enough because the scripted
    // decoder ignores that argument.
    return features;
  }
  bool failing = false;
};

class NothingAudioProcessor : public AudioProcessor {
 public:
  // Makes the padding step yield nothing, which the run must report as "Audio samples are nil".
  std::optional<MLMultiArray> padOrTrim(std::span<const float>, int64_t, int64_t) override { return std::nullopt; }
};

// A decoder that answers each decodeText call from a script and records what it was called with.
class ScriptedDecoder : public testsupport::ModelFreeDecoder {
 public:
  struct Call {
    float temperature;
    int position;  // the inputs' cache length when the window started
    std::optional<std::string> language;
    std::vector<int> prompt;
  };
  // Answers the n-th call (from 0) given its temperature.
  std::function<DecodingResult(size_t call, float temperature)> script;
  std::function<void(const DecodingCallback&)> onCallback;
  std::vector<Call> calls;
  // Each prepared encoder output, with the number of decodeText calls made before it; and each call's.
  std::vector<std::pair<const MLMultiArray*, size_t>> prepared;
  std::vector<const MLMultiArray*> decoded;
  std::optional<std::string> detectedLanguage;  // absent: detection fails
  std::vector<int> previousText;                 // prompt positions before start-of-transcript

  std::shared_ptr<DecodingInputs> prefillDecoderInputs(std::shared_ptr<DecodingInputsType> inputs,
                                                       const std::optional<DecodingOptions>& options,
                                                       std::stop_token) override {
    auto decodingInputs = std::dynamic_pointer_cast<DecodingInputs>(inputs);
    std::vector<int> prompt = previousText;
    prompt.insert(prompt.end(), {T::kStartOfTranscript, 102, 103, T::kTimeBegin});
    if (options && options->prefixTokens) prompt.insert(prompt.end(), options->prefixTokens->begin(), options->prefixTokens->end());
    decodingInputs->setInitialPrompt(std::move(prompt));
    decodingInputs->setPosition(kPrefilled);
    return decodingInputs;
  }
  void prepareEncoderOutput(const AudioEncoderOutputType& from, std::stop_token) override {
    prepared.emplace_back(multiArrayOf(from).get(), calls.size());
  }
  DecodingResult decodeText(const AudioEncoderOutputType& from, DecodingInputsType& inputs, TokenSampling& sampler,
                            const DecodingOptions& options, const DecodingCallback& callback,
                            std::stop_token) override {
    decoded.push_back(multiArrayOf(from).get());
    auto& decodingInputs = dynamic_cast<DecodingInputs&>(inputs);
    float temperature = dynamic_cast<GreedyTokenSampler&>(sampler).temperature();
    calls.push_back({temperature, decodingInputs.position(), options.language, decodingInputs.initialPrompt()});
    if (onCallback) onCallback(callback);
    DecodingResult result = script(calls.size() - 1, temperature);
    decodingInputs.setPosition(decodingInputs.position() + static_cast<int>(result.tokens.size()));
    result.temperature = temperature;
    for (int token : result.tokens) result.tokenLogProbs.push_back({{token, -0.1f}});
    return result;
  }
  DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                                const DecodingOptions&, float, std::stop_token) override {
    if (!detectedLanguage) throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    DecodingResult result;
    result.language = *detectedLanguage;
    return result;
  }
};

DecodingResult decoded(std::vector<int> tokens, std::string language = "en") {
  DecodingResult result;
  result.tokens = std::move(tokens);
  result.language = std::move(language);
  result.avgLogProb = -0.2f;
  return result;
}

// Two segments, ending on a single timestamp at `end` seconds into the window.
DecodingResult twoSegments(double end) {
  // With end = 28 the segments are 0 to 14 s and 14 to 28 s. The repeated middle timestamp closes
  // one segment and opens the next, and the last one moves the seek by 28 * 16000 = 448000
  // samples.
  return decoded({T::time(0), 0, T::time(end / 2), T::time(end / 2), 1, T::time(end), T::kEnd});
}
// One segment without any closing timestamp: the seek moves by the whole window.
DecodingResult untimed() { return decoded({T::time(0), 0, 1, T::kEnd}); }

// Holds one set of stages for a run. Replace members before task(), which passes on the pointers
// as they are then. The fakes can still be read after the run, because this struct keeps its own
// references.
struct Pipeline {
  std::shared_ptr<const ScriptedTokenizer> tokenizer = makeTokenizer();
  std::shared_ptr<RecordingFeatureExtractor> features = std::make_shared<RecordingFeatureExtractor>();
  std::shared_ptr<PassingEncoder> encoder = std::make_shared<PassingEncoder>();
  std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
  std::shared_ptr<AudioProcessing> audioProcessor = std::make_shared<AudioProcessor>();
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();

  std::unique_ptr<TranscribeTask> task() {
    return std::make_unique<TranscribeTask>(TranscriptionTimings{}, progress, audioProcessor, encoder, features,
                                            std::make_shared<SegmentSeeker>(), decoder, tokenizer);
  }
  // Has one entry for each spectrogram requested, so it includes windows whose decoding is dropped
  // as silence.
  std::vector<int64_t> seeks() const {
    std::vector<int64_t> list;
    for (const auto& window : features->windows) list.push_back(window.seek);
    return list;
  }
};

TEST(TranscribeTaskTest, LongAudioIsDecodedInWindowsFromEachSeekPoint) {
  Pipeline pipeline;
  pipeline.decoder->script = [](size_t, float) { return twoSegments(28.0); };
  auto audio = ramp(65);
  auto task = pipeline.task();
  std::vector<size_t> discovered;
  task->setSegmentDiscoveryCallback([&](const auto& segments) { discovered.push_back(segments.size()); });

  auto result = task->run(audio);

  // Windows start where the previous window's last timestamp points (28 s in), so they overlap.
  EXPECT_EQ(pipeline.seeks(), (std::vector<int64_t>{0, 448000, 896000}));
  ASSERT_EQ(pipeline.features->windows.size(), 3u);
  EXPECT_EQ(pipeline.features->windows[0].filledSamples, 480000);
  EXPECT_EQ(pipeline.features->windows[2].filledSamples, 65 * kRate - 896000);  // zero-padded to 30 s
  EXPECT_EQ(discovered, (std::vector<size_t>{2, 2, 2}));

  auto segments = result->segments.get();
  ASSERT_EQ(segments.size(), 6u);
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].id, static_cast<int64_t>(i));
    EXPECT_EQ(segments[i].seek, pipeline.seeks()[i / 2]);
  }
  EXPECT_FLOAT_EQ(segments[2].start, 28.0f);
  EXPECT_FLOAT_EQ(segments[3].end, 56.0f);
  EXPECT_EQ(result->text.get(), "hello world hello world hello world");
  EXPECT_EQ(result->language.get(), "en");
  EXPECT_FALSE(result->seekTime.get());

  const auto& timings = task->timings();
  EXPECT_EQ(timings.totalDecodingWindows, 3);
  EXPECT_EQ(timings.totalAudioProcessingRuns, 3);
  EXPECT_EQ(timings.totalLogmelRuns, 3);
  EXPECT_EQ(timings.totalEncodingRuns, 3);
  EXPECT_EQ(timings.totalDecodingFallbacks, 0);
  EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, 65.0);
  EXPECT_GE(timings.fullPipeline, timings.decodingLoop);
  EXPECT_EQ(pipeline.progress->totalUnitCount(), 65 * kRate);
  EXPECT_EQ(pipeline.progress->completedUnitCount(), 65 * kRate);

  // Every window decodes from the prefilled state, its encoder output prepared (in its encoding) before.
  for (const auto& call : pipeline.decoder->calls) EXPECT_EQ(call.position, kPrefilled);
  const auto& decoder = *pipeline.decoder;
  ASSERT_EQ(decoder.prepared.size(), 3u);
  ASSERT_EQ(decoder.decoded.size(), 3u);
  for (size_t window = 0; window < 3; ++window)
    EXPECT_EQ(decoder.prepared[window], std::make_pair(decoder.decoded[window], window));
}

// A prefix is what the transcript starts with: it is forced into the first window (and its fallbacks)
// only, never into the windows after it.
TEST(TranscribeTaskTest, APrefixIsForcedIntoTheFirstWindowOnly) {
  Pipeline pipeline;
  const std::vector<int> prefix{2, 3};
  pipeline.decoder->script = [](size_t call, float) {
    DecodingResult result = twoSegments(28.0);
    // The retry is call 1 and belongs to the same window, so the prefix has to appear in two
    // prompts before it disappears.
    if (call == 0) result.fallback = DecodingFallback{true, "firstTokenLogProbThreshold"};  // one retry
    return result;
  };
  DecodingOptions options;
  options.prefixTokens = prefix;
  auto audio = ramp(65);
  pipeline.task()->run(audio, options);

  const auto& calls = pipeline.decoder->calls;
  ASSERT_EQ(calls.size(), 4u);  // window 1 twice, windows 2 and 3
  const std::vector<int> plain{T::kStartOfTranscript, 102, 103, T::kTimeBegin};
  std::vector<int> prefixed = plain;
  prefixed.insert(prefixed.end(), prefix.begin(), prefix.end());
  EXPECT_EQ(calls[0].prompt, prefixed);
  EXPECT_EQ(calls[1].prompt, prefixed);
  EXPECT_EQ(calls[2].prompt, plain);
  EXPECT_EQ(calls[3].prompt, plain);
  for (const auto& call : calls) EXPECT_EQ(call.position, kPrefilled);
}

TEST(TranscribeTaskTest, ClipsAndEndMarginBoundTheWindows) {
  struct Case {
    const char* name;
    double seconds;
    // Alternating starts and ends in seconds; a last start without an end runs to the end of the
    // audio.
    std::vector<float> clipTimestamps;
    // Seconds before the end of the audio in which no further window starts.
    float windowClipTime;
    // Upper bound, in samples, on how far one window moves the seek.
    std::optional<int64_t> maxWindowSeek;
    std::vector<int64_t> seeks;
    // Counts from the first clip's start to the end of the audio: 40 - 5 = 35. A gap between clips
    // is not taken off, so the two clips still give 40.
    double inputAudioSeconds;
  };
  // Untimed results move the seek by 480000. 31 s is 496000 samples: a 1 s margin puts the limit
  // at 480000, so no window starts there, while 0.5 s puts it at 488000 and admits a second one.
  // From 5 s the seeks are 80000 and 80000 + 480000 = 560000. The second clip starts at 20 s, or
  // 320000. A cap of 240000 gives half-window steps until 720000 lies past the 640000 samples.
  const std::vector<Case> cases = {
      {"10 s: one padded window", 10, {}, 1.0f, std::nullopt, {0}, 10},
      {"31 s: the last second is within the end margin", 31, {}, 1.0f, std::nullopt, {0}, 31},
      {"31 s with a half-second margin", 31, {}, 0.5f, std::nullopt, {0, 480000}, 31},
      {"a clip from 5 s", 40, {5.0f}, 1.0f, std::nullopt, {80000, 560000}, 35},
      {"two clips", 40, {0.0f, 10.0f, 20.0f}, 1.0f, std::nullopt, {0, 320000}, 40},
      {"a clip past the audio", 10, {0.0f, 20.0f}, 1.0f, std::nullopt, {0}, 10},
      {"maxWindowSeek", 40, {}, 1.0f, 240000, {0, 240000, 480000}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipeline;
    pipeline.decoder->script = [](size_t, float) { return untimed(); };
    DecodingOptions options;
    options.clipTimestamps = c.clipTimestamps;
    options.windowClipTime = c.windowClipTime;
    options.maxWindowSeek = c.maxWindowSeek;
    auto audio = ramp(c.seconds);
    auto task = pipeline.task();
    task->run(audio, options);
    EXPECT_EQ(pipeline.seeks(), c.seeks);
    EXPECT_NEAR(task->timings().inputAudioSeconds, c.inputAudioSeconds, 1e-6);
    // Must hold also where the end margin leaves the last second without a window of its own.
    EXPECT_EQ(pipeline.progress->completedUnitCount(), pipeline.progress->totalUnitCount());
  }
}

TEST(TranscribeTaskTest, AWindowThatDoesNotMoveTheSeekCountsAsConsumed) {
  // <|0.00|><|0.00|> points the seek back at the window's own start.
  Pipeline pipeline;
  // Taken literally, the seek would stay at 0 and the same window would come up again and again;
  // the expected seeks move by a full 480000 samples instead.
  pipeline.decoder->script = [](size_t, float) { return decoded({T::time(0), T::time(0), T::kEnd}); };
  auto audio = ramp(65);
  pipeline.task()->run(audio);
  EXPECT_EQ(pipeline.seeks(), (std::vector<int64_t>{0, 480000, 960000}));
}

TEST(TranscribeTaskTest, SilentWindowIsSkippedAndNotCounted) {
  Pipeline pipeline;
  pipeline.decoder->script = [](size_t call, float) {
    DecodingResult result = untimed();
    if (call == 0) {
      // A high no-speech probability together with a low average log probability marks the window
      // as silent. Both are set for the first call alone.
      result.noSpeechProb = 0.9f;
      result.avgLogProb = -2.0f;
    }
    return result;
  };
  auto audio = ramp(40);
  auto task = pipeline.task();
  auto result = task->run(audio);

  EXPECT_EQ(pipeline.seeks(), (std::vector<int64_t>{0, 480000}));
  // Two windows were decoded, but the skipped one is left out of this count.
  EXPECT_EQ(task->timings().totalDecodingWindows, 1);
  ASSERT_EQ(result->segments.get().size(), 1u);
  EXPECT_EQ(result->segments.get()[0].seek, 480000);
  // Numbering covers kept segments, so the skipped window leaves no gap at the start.
  EXPECT_EQ(result->segments.get()[0].id, 0);
  // The skipped window's decoding does not leak into the next one.
  ASSERT_EQ(pipeline.decoder->calls.size(), 2u);
  EXPECT_EQ(pipeline.decoder->calls[1].position, kPrefilled);
}

TEST(TranscribeTaskTest, TemperatureFallbackRetriesUntilAResultPasses) {
  struct Case {
    const char* name;
    size_t passingAttempt;  // attempts before it need a fallback; beyond the last means none passes
    std::vector<float> temperatures;
    // Equals the zero-based index of the last failed attempt, or 0 when none failed: failures at
    // attempts 0 and 1 give 1, failures at 0, 1 and 2 give 2.
    double totalDecodingFallbacks;
  };
  const std::vector<Case> cases = {
      {"first attempt passes", 0, {0.0f}, 0},
      {"second attempt passes", 1, {0.0f, 0.2f}, 0},
      {"third attempt passes", 2, {0.0f, 0.2f, 0.4f}, 1},
      {"none passes: the last result is kept", 9, {0.0f, 0.2f, 0.4f}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipeline;
    pipeline.decoder->script = [&](size_t call, float) {
      DecodingResult result = untimed();
      // The 10 s of audio fit in one window, so the call number is also the attempt number.
      if (call < c.passingAttempt) result.fallback = DecodingFallback{true, "compressionRatioThreshold"};
      return result;
    };
    DecodingOptions options;
    // Two fallbacks allow three attempts, at temperatures 0.0, 0.2 and 0.4.
    options.temperatureFallbackCount = 2;
    auto audio = ramp(10);
    auto task = pipeline.task();
    auto result = task->run(audio, options);

    std::vector<float> temperatures;
    for (const auto& call : pipeline.decoder->calls) {
      temperatures.push_back(call.temperature);
      EXPECT_EQ(call.position, kPrefilled);  // reset after every fallback
    }
    ASSERT_EQ(temperatures.size(), c.temperatures.size());
    for (size_t i = 0; i < temperatures.size(); ++i) EXPECT_NEAR(temperatures[i], c.temperatures[i], 1e-6);
    EXPECT_EQ(task->timings().totalDecodingFallbacks, c.totalDecodingFallbacks);
    ASSERT_EQ(result->segments.get().size(), 1u);
    // The kept segment comes from the last attempt, even when that one asked for a fallback too.
    EXPECT_NEAR(result->segments.get()[0].temperature, c.temperatures.back(), 1e-6);
  }
}

TEST(TranscribeTaskTest, LanguageComesFromDetectionThenTheResults) {
  struct Case {
    const char* name;
    bool multilingual;
    std::optional<std::string> detected;
    std::string resultLanguage;
    std::string expected;
    // The language option that decodeText received; absent when detection gave nothing.
    std::optional<std::string> decodedWith;
  };
  // Detection wins over the result's language, which wins over the default "en". The English-only
  // row has "de" ready in the fake, so a detection call there would show up as a wrong language.
  const std::vector<Case> cases = {
      {"detected language steers decoding", true, "de", "en", "de", "de"},
      {"failed detection: the result's language", true, std::nullopt, "fr", "fr", std::nullopt},
      {"English-only model: no detection", false, "de", "es", "es", std::nullopt},
      {"no language anywhere: English", false, std::nullopt, "", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipeline;
    pipeline.decoder->multilingual = c.multilingual;
    pipeline.decoder->detectedLanguage = c.detected;
    pipeline.decoder->script = [&](size_t, float) {
      DecodingResult result = untimed();
      result.language = c.resultLanguage;
      return result;
    };
    DecodingOptions options;
    options.detectLanguage = true;
    auto audio = ramp(5);
    auto result = pipeline.task()->run(audio, options);
    EXPECT_EQ(result->language.get(), c.expected);
    EXPECT_EQ(pipeline.decoder->calls.at(0).language, c.decodedWith);
  }
}

TEST(TranscribeTaskTest, StagesThatGiveNothingFailTheRun) {
  struct Case {
    const char* name;
    std::function<void(Pipeline&)> breakIt;
    WhisperError expected;
  };
  const std::vector<Case> cases = {
      {"padding", [](Pipeline& p) { p.audioProcessor = std::make_shared<NothingAudioProcessor>(); },
       WhisperError::transcriptionFailed("Audio samples are nil")},
      {"spectrogram", [](Pipeline& p) { p.features->failing = true; },
       WhisperError::transcriptionFailed("Mel output is nil")},
      {"encoder", [](Pipeline& p) { p.encoder->failing = true; },
       WhisperError::transcriptionFailed("Encoder output is nil")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipeline;
    pipeline.decoder->script = [](size_t, float) { return untimed(); };
    // Must come before task(): the padding case swaps the processor pointer, and a task built
    // earlier would have been given the old one.
    c.breakIt(pipeline);
    auto audio = ramp(5);
    auto task = pipeline.task();
    testsupport::expectError([&] { task->run(audio); }, c.expected);
  }
}

TEST(TranscribeTaskTest, CancellationStopsBeforeTheNextStage) {
  Pipeline pipeline;
  std::stop_source stop;
  pipeline.decoder->script = [&](size_t, float) {
    // The fake returns normally after this, so the exception has to come from a check made once
    // decoding is over.
    stop.request_stop();  // cancelled while the first window decodes
    return untimed();
  };
  // Long enough for three windows, so a single recorded window shows that the stop took effect and
  // not that the audio ran out.
  auto audio = ramp(65);
  auto task = pipeline.task();
  EXPECT_THROW(task->run(audio, std::nullopt, nullptr, stop.get_token()), quorvane::MLCancellationError);
  EXPECT_EQ(pipeline.decoder->calls.size(), 1u);
  EXPECT_EQ(pipeline.features->windows.size(), 1u);
}

TEST(TranscribeTaskTest, ProgressCallbackSeesTheWindowNumberAndOutlivesNoTask) {
  Pipeline pipeline;
  pipeline.decoder->script = [](size_t, float) { return untimed(); };
  // Holds copies that outlast the task, to see what they do once it is gone.
  std::vector<DecodingCallback> kept;
  pipeline.decoder->onCallback = [&](const DecodingCallback& callback) {
    kept.push_back(callback);
    ASSERT_TRUE(callback);
    // The progress passed in is empty. The task's wrapper fills in the window number for the
    // caller and brings the caller's false back unchanged.
    EXPECT_EQ(callback(TranscriptionProgress{}), std::optional<bool>(false));
  };
  std::vector<int64_t> windowIds;
  auto audio = ramp(65);
  {
    // Declared in an inner scope so that the task is destroyed before the retained callback is
    // used again.
    auto task = pipeline.task();
    task->run(audio, std::nullopt, [&](const TranscriptionProgress& progress) -> std::optional<bool> {
      windowIds.push_back(progress.windowId);
      return false;
    });
  }
  EXPECT_EQ(windowIds, (std::vector<int64_t>{0, 1, 2}));
  // The task is gone: the decoder's retained callback no longer reaches the caller.
  EXPECT_EQ(kept.back()(TranscriptionProgress{}), std::nullopt);
  EXPECT_EQ(windowIds.size(), 3u);
}

TEST(TranscribeTaskTest, WordTimestampsComeFromTheAlignmentWeights) {
  Pipeline pipeline;
  // Rows are decoded positions, columns 0.02 s frames: " hello" attends to frames 10-19, " world" to 30-39.
  auto weights = std::make_shared<MLMultiArray>(std::vector<int>{8, 100}, MLMultiArrayDataType::float16);
  // Values are addressed flat, as row * 100 + frame. Rows follow the token list: the opening
  // timestamp is row 0, " hello" row 1 and " world" row 2. Frames 10 to 19 cover 0.2 to 0.4 s.
  for (int f = 10; f < 20; ++f) weights->setValue(1 * 100 + f, 1.0);
  for (int f = 30; f < 40; ++f) weights->setValue(2 * 100 + f, 1.0);
  pipeline.decoder->script = [&](size_t, float) {
    DecodingResult result = decoded({T::time(0), 0, 1, T::time(1.0), T::time(1.0), T::kEnd});
    result.cache = DecodingCache{nullptr, nullptr, weights};
    return result;
  };
  DecodingOptions options;
  options.wordTimestamps = true;
  auto audio = ramp(2);
  auto task = pipeline.task();
  auto result = task->run(audio, options);

  auto segments = result->segments.get();
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_TRUE(segments[0].words);
  ASSERT_EQ(segments[0].words->size(), 2u);
  EXPECT_EQ((*segments[0].words)[0].word, " hello");
  EXPECT_EQ((*segments[0].words)[1].word, " world");
  for (const auto& word : *segments[0].words) {
    EXPECT_GE(word.start, segments[0].start);
    EXPECT_LE(word.end, segments[0].end);
  }
  // One alignment run means one window: the closing timestamp at 1.0 s does not lead to a second
  // window for the remaining second.
  EXPECT_EQ(task->timings().totalTimestampAlignmentRuns, 1);
  EXPECT_EQ(result->allWords().size(), 2u);
}

// Alignment rows are numbered by decoder position, and a previous-text prompt occupies the positions
// before start-of-transcript: the words must take the rows of their own tokens, not the prompt's.
TEST(TranscribeTaskTest, WordTimestampsSkipThePreviousTextPromptsRows) {
  // Runs one transcription with the given previous-text prompt and returns the first segment's
  // words, so that runs with and without a prompt can be compared.
  auto wordsWith = [](std::vector<int> previousText) {
    Pipeline pipeline;
    pipeline.decoder->previousText = previousText;
    // With three prompt tokens the rows shift by 3: rows 0 to 3 attend to frames 80 to 89, "
    // hello" is row 4 and " world" row 5. Reading without the shift would take rows 1 and 2 and
    // place the words near 1.6 s.
    const int offset = static_cast<int>(previousText.size());
    auto weights = std::make_shared<MLMultiArray>(std::vector<int>{16, 100}, MLMultiArrayDataType::float16);
    // " hello" attends to frames 10-19 and " world" to 30-39; the rows before them to the far end.
    for (int row = 0; row < offset + 1; ++row)
      for (int f = 80; f < 90; ++f) weights->setValue(row * 100 + f, 1.0);
    for (int f = 10; f < 20; ++f) weights->setValue((offset + 1) * 100 + f, 1.0);
    for (int f = 30; f < 40; ++f) weights->setValue((offset + 2) * 100 + f, 1.0);
    pipeline.decoder->script = [&](size_t, float) {
      DecodingResult result = decoded({T::time(0), 0, 1, T::time(1.0), T::time(1.0), T::kEnd});
      result.cache = DecodingCache{nullptr, nullptr, weights};
      return result;
    };
    DecodingOptions options;
    options.wordTimestamps = true;
    auto audio = ramp(2);
    auto segments = pipeline.task()->run(audio, options)->segments.get();
    // An empty list stands for missing words, so that case fails in the comparison instead of
    // dereferencing an absent value.
    return segments.empty() || !segments[0].words ? std::vector<WordTiming>{} : *segments[0].words;
  };
  const auto withoutPrompt = wordsWith({});
  // Without this check, two empty lists would pass as equal below.
  ASSERT_EQ(withoutPrompt.size(), 2u);
  EXPECT_EQ(wordsWith({SpecialTokens{}.startOfPreviousToken, 2, 3}), withoutPrompt);
}

TEST(TranscribeTaskTest, SegmentsWithoutDurationAreDroppedAndIdsStayContiguous) {
  Pipeline pipeline;
  auto weights = std::make_shared<MLMultiArray>(std::vector<int>{16, 100}, MLMultiArrayDataType::float16);
  // Two timestamps come before " hello" in the token list, so its row is 2; " world" is the sixth
  // token and has row 5.
  for (int f = 10; f < 20; ++f) weights->setValue(2 * 100 + f, 1.0);
  for (int f = 60; f < 70; ++f) weights->setValue(5 * 100 + f, 1.0);
  pipeline.decoder->script = [&](size_t, float) {
    // <0.00><0.00> opens with an empty segment from 0.00 to 0.00.
    DecodingResult result =
        decoded({T::time(0), T::time(0), 0, T::time(1.0), T::time(1.0), 1, T::time(1.9), T::kEnd});
    result.cache = DecodingCache{nullptr, nullptr, weights};
    return result;
  };
  DecodingOptions options;
  options.wordTimestamps = true;
  auto audio = ramp(40);
  auto task = pipeline.task();
  // Collected while the run is still going on, so ids that were renumbered afterwards would differ
  // from those in the result.
  std::vector<int64_t> discoveredIds;
  task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    for (const auto& segment : segments) discoveredIds.push_back(segment.id);
  });
  auto result = task->run(audio, options);

  auto segments = result->segments.get();
  ASSERT_GE(segments.size(), 4u);  // two windows of two segments
  std::vector<int64_t> resultIds;
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].id, static_cast<int64_t>(i));
    // The empty segment from 0.00 to 0.00 would fail here if it were kept.
    EXPECT_GT(segments[i].end, segments[i].start);
    resultIds.push_back(segments[i].id);
  }
  // The segment callback sees the ids the result ends up with.
  EXPECT_EQ(discoveredIds, resultIds);
}

// --- End to end on generated micro models ------------------------------------------------------------

// Random-weight models with the Whisper vocabulary and a 30-second window: they decode nonsense, but the
// windowing, seeking and timing rules must hold for it and the run must be reproducible.
class MicroModelTranscription : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bpe = BPETokenizer::fromFile(tokenizer_test_data::whisperTokenizerJson());
    // Owned by the suite through a raw pointer: it is created once and must live until
    // TearDownTestSuite deletes it.
    tokenizer_ = new WhisperTokenizerWrapper(bpe, std::nullopt);
    dims_.nMels = 8;
    // The spectrogram has twice as many frames, 3000, for the 30 s window.
    dims_.audioCtx = 1500;
    dims_.vocab = 51865;
    dims_.textCtx = 224;
    dims_.kvCache = 224;
    dims_.languageBegin = 50259;
    dims_.languageCount = 3;
  }
  static void TearDownTestSuite() { delete tokenizer_; }

  void SetUp() override {
    // All three kinds are written with the same dims_, so the output of one stage fits the input
    // of the next.
    auto write = [&](const std::string& kind) {
      return testmodels::writeModel(folder_.path(), kind, dims_, testmodels::randomWeights(kind, dims_, 7));
    };
    features_->loadModel(write("mel_spectrogram"), quorvane::MLComputeUnits::cpuOnly);
    encoder_->loadModel(write("audio_encoder"), quorvane::MLComputeUnits::cpuOnly);
    decoder_->loadModel(write("text_decoder"), quorvane::MLComputeUnits::cpuOnly);
    decoder_->setTokenizer(sharedTokenizer());
  }

  static std::shared_ptr<const WhisperTokenizer> sharedTokenizer() {
    // The aliasing constructor with an empty owner gives a pointer that does not delete
    // tokenizer_, which the suite frees itself. Copies must therefore not be used after
    // TearDownTestSuite.
    return std::shared_ptr<const WhisperTokenizer>(std::shared_ptr<void>(), tokenizer_);
  }

  std::shared_ptr<TranscriptionResult> transcribe(std::span<const float> audio, const DecodingOptions& options,
                                                  TranscriptionTimings* timings = nullptr) {
    // A new task for each call starts from empty timings, while the loaded stages are reused.
    // Progress and audio processor are passed as null, unlike in Pipeline.
    TranscribeTask task({}, nullptr, nullptr, encoder_, features_, std::make_shared<SegmentSeeker>(), decoder_,
                        sharedTokenizer());
    auto result = task.run(audio, options);
    // Copied out because the task ends with this function.
    if (timings) *timings = task.timings();
    return result;
  }

  static inline WhisperTokenizerWrapper* tokenizer_ = nullptr;
  static inline testmodels::Dimensions dims_;
  testmodels::TempFolder folder_;
  std::shared_ptr<FeatureExtractor> features_ = std::make_shared<FeatureExtractor>();
  std::shared_ptr<AudioEncoder> encoder_ = std::make_shared<AudioEncoder>();
  std::shared_ptr<TextDecoder> decoder_ = std::make_shared<TextDecoder>();
};

// A chirp with pauses, so windows differ from one another.
std::vector<float> speechLikeAudio(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    // Each 3 s cycle has 2 s of tone and 1 s of silence: t = 4.5 leaves 1.5, which is tone, and t
    // = 5.5 leaves 2.5, which is silence.
    double envelope = std::fmod(t, 3.0) < 2.0 ? 0.3 : 0.0;
    // The factor in front of t rises from 200 to just under 480 within 7 s and then starts over.
    samples[i] = static_cast<float>(envelope * std::sin(2 * M_PI * (200 + 40 * std::fmod(t, 7.0)) * t));
  }
  return samples;
}

TEST_F(MicroModelTranscription, LongAudioRunsThroughSeveralWindowsReproducibly) {
  auto audio = speechLikeAudio(65);
  DecodingOptions options;
  options.wordTimestamps = true;
  // A random model's first token is never likely; without this every window would end at once.
  options.firstTokenLogProbThreshold.reset();
  // Fallback attempts sample at temperatures above 0, which is random by design; greedy decoding is not.
  options.temperatureFallbackCount = 0;
  TranscriptionTimings timings;
  auto first = transcribe(audio, options, &timings);
  // Uses the same loaded stages as the first run, so state left over in them could show as a
  // difference.
  auto second = transcribe(audio, options);

  auto segments = first->segments.get();
  EXPECT_EQ(segments, second->segments.get());
  EXPECT_EQ(first->text.get(), second->text.get());
  EXPECT_EQ(first->language.get(), second->language.get());

  // At least three windows are needed to cover 65 s in windows of at most 30 s.
  EXPECT_GE(timings.totalAudioProcessingRuns, 3);
  // Each window goes once through padding, spectrogram and encoder, so the counts agree. Their
  // exact value depends on the timestamps the random model produces, which is why only a lower
  // bound is given above.
  EXPECT_EQ(timings.totalLogmelRuns, timings.totalAudioProcessingRuns);
  EXPECT_EQ(timings.totalEncodingRuns, timings.totalAudioProcessingRuns);
  EXPECT_GT(timings.totalDecodingLoops, 0);
  EXPECT_EQ(timings.totalTimestampAlignmentRuns, timings.totalAudioProcessingRuns);
  EXPECT_NEAR(timings.inputAudioSeconds, 65.0, 1e-9);
  EXPECT_GE(timings.fullPipeline, timings.decodingLoop);

  ASSERT_FALSE(segments.empty());
  // Lies below the smallest seek, 0, so the first segment passes the order check.
  int64_t previousSeek = -1;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(segment.id, static_cast<int64_t>(i));
    // Equal seeks are allowed, because segments from one window share theirs.
    EXPECT_GE(segment.seek, previousSeek);
    EXPECT_LT(segment.seek, 65 * kRate);
    previousSeek = segment.seek;
    EXPECT_GT(segment.end, segment.start);
    EXPECT_GE(segment.start, 0.0f);
    // Fatal, because the loop below dereferences words.
    ASSERT_TRUE(segment.words);
    for (const auto& word : *segment.words) {
      // Word bounds are pulled towards the segment's, never further out than the median word duration
      // (at most 0.7 s) allows.
      EXPECT_GE(word.start, segment.start - 0.7f) << word.word;
      EXPECT_LE(word.end, segment.end + 0.7f) << word.word;
      EXPECT_LE(word.start, word.end) << word.word;
    }
  }
}

}  // namespace
}  // namespace veltran
