// The decoding loop and language detection, driven by a scripted decoder model.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/common/WhisperError.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/decoding/TextDecoderContextPrefill.h"
#include "support/ExpectError.h"
#include "support/ScriptedDecoder.h"

using quorvane::Float16;
using testsupport::ScriptedDecoder;
using veltran::DecodingOptions;
using veltran::GreedyTokenSampler;
using veltran::WhisperError;
using Call = ScriptedDecoder::Call;

namespace {

constexpr int kEot = 40, kSot = 41, kEn = 42, kDe = 43, kTranscribe = 45, kTime0 = 50;

class DecodingLoopTest : public ::testing::Test {
 protected:
  DecodingLoopTest() { decoder.setIsModelMultilingual(true); }

  // Inputs with the default prompt; with prefill the first three positions come from the cache.
  std::shared_ptr<veltran::DecodingInputs> inputs(bool prefill, DecodingOptions options = {}) {
    if (prefill) decoder.setPrefillData(std::make_shared<veltran::TextDecoderContextPrefill>());
    options.usePrefillCache = prefill;
    return decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({kSot}), options);
  }

  veltran::DecodingResult decode(veltran::DecodingInputs& in, const DecodingOptions& options = {},
                                 const veltran::DecodingCallback& callback = nullptr) {
    GreedyTokenSampler sampler(0, kEot, options);
    return decoder.decodeText(testsupport::scriptedEncoderOutput(), in, sampler, options, callback);
  }

  ScriptedDecoder decoder;
};

}  // namespace

TEST_F(DecodingLoopTest, WithPrefillTheModelPredictsFromTheTimestampAndTimestampsPairUp) {
  auto in = inputs(true);
  ASSERT_EQ(in->initialPrompt(), (std::vector<int>{kSot, kEn, kTranscribe, kTime0}));
  EXPECT_EQ(decoder.lastPrefillTask, 0);
  EXPECT_EQ(decoder.lastPrefillLanguage, kEn);
  // After text 5, 6 and the timestamp 52 the script wants text 7, which the pairing rule forbids, as
  // it forbids timestamps before 52; the timestamps left then outweigh every other token, so the
  // probability rule forces 52 again. After that pair only text or end of text may follow.
  decoder.favoured = {5, 6, 52, 7};
  auto result = decode(*in);

  EXPECT_EQ(decoder.calls, (std::vector<Call>{{kTime0, 3}, {5, 4}, {6, 5}, {52, 6}, {52, 7}}));
  EXPECT_EQ(result.tokens, (std::vector<int>{kSot, kEn, kTranscribe, kTime0, 5, 6, 52, 52, kEot}));
  EXPECT_EQ(result.tokenLogProbs.back().at(kEot), 0);
  EXPECT_EQ(result.language, "en");
  // The prefilled slices sit at positions 0…2; each step wrote its own position afterwards.
  const auto& key = *in->keyCache();
  EXPECT_EQ(key.valueAt(0), 100);
  EXPECT_EQ(key.valueAt(2), 102);
  EXPECT_EQ(key.valueAt(3), 4);  // step at position 3 wrote position + 1
  EXPECT_EQ(in->valueCache()->valueAt(5), -6);
  ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
  EXPECT_EQ(result.cache->alignmentWeights->valueAt(4 * ScriptedDecoder::kWindow), 3.5);  // row t + 1
  EXPECT_EQ(result.timings->totalDecodingLoops, 5);
  EXPECT_EQ(result.timings->totalKVUpdateRuns, 4);
  // Masks: positions 0…7 attendable, 7 written next.
  EXPECT_EQ(in->decoderKeyPaddingMask()->valueAt(7), 0);
  EXPECT_EQ(in->decoderKeyPaddingMask()->valueAt(8), -10000);
  EXPECT_EQ(in->kvCacheUpdateMask()->valueAt(7), 1);
  EXPECT_EQ(in->kvCacheUpdateMask()->valueAt(6), 0);
}

TEST_F(DecodingLoopTest, WithoutPrefillThePromptIsForcedAndOnlyTheLastTimestampPredictionIsKept) {
  auto in = inputs(false);
  ASSERT_EQ(in->cacheLength()->valueAt(0), 0);
  // Predictions at the forced positions 0 and 1 are discarded; at position 2 the model predicts the
  // timestamp 52, which replaces the prompt's last timestamp.
  decoder.favoured = {7, 8, 52, 9, kEot};
  auto result = decode(*in);
  EXPECT_EQ(decoder.calls, (std::vector<Call>{{kSot, 0}, {kEn, 1}, {kTranscribe, 2}, {52, 3}, {9, 4}}));
  EXPECT_EQ(result.tokens, (std::vector<int>{kSot, kEn, kTranscribe, 52, 9, kEot}));
  EXPECT_EQ(result.text, "<|startoftranscript|><|en|><|transcribe|><|0.04|> w9<|endoftext|>");
}

TEST_F(DecodingLoopTest, EndOfTextDuringPromptForcingEndsTheWindow) {
  auto in = inputs(false);
  decoder.favoured = {kEot};
  auto result = decode(*in);
  EXPECT_EQ(decoder.calls.size(), 1u);
  EXPECT_EQ(result.tokens, (std::vector<int>{kSot, kEn, kTranscribe, kTime0, kEot}));
  EXPECT_EQ(result.tokenLogProbs.back().at(kEot), 0);
  EXPECT_FALSE(result.fallback.has_value()) << result.fallback->fallbackReason;
}

TEST_F(DecodingLoopTest, UnlikelyFirstTokenEndsTheWindowWithAFallback) {
  auto in = inputs(true);
  decoder.writeLogits = [](int, std::vector<float>&) {};  // flat: every token has probability 1/60
  auto result = decode(*in);
  EXPECT_EQ(decoder.calls.size(), 1u);
  ASSERT_TRUE(result.fallback.has_value());
  EXPECT_TRUE(result.fallback->needsFallback);
  EXPECT_EQ(result.fallback->fallbackReason, "firstTokenLogProbThreshold");
  EXPECT_EQ(result.tokens.back(), kEot);
}

TEST_F(DecodingLoopTest, ResultFiguresFollowTheKeptTokens) {
  DecodingOptions options;
  options.language = "de";
  options.withoutTimestamps = true;
  auto in = inputs(true, options);
  ASSERT_EQ(in->initialPrompt(), (std::vector<int>{kSot, kDe, kTranscribe, 48}));
  decoder.favoured = {5, kEn, 6};  // the decoded language token does not override the option
  GreedyTokenSampler sampler(0, kEot, options);
  auto result = decoder.decodeText(testsupport::scriptedEncoderOutput(), *in, sampler, options);
  EXPECT_EQ(result.language, "de");
  EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));
  ASSERT_EQ(result.tokens, (std::vector<int>{kSot, kDe, kTranscribe, 48, 5, kEn, 6, kEot}));
  double sum = 0;
  for (const auto& entry : result.tokenLogProbs) sum += entry.begin()->second;
  EXPECT_NEAR(result.avgLogProb, sum / 8, 1e-6);
  EXPECT_LT(result.tokenLogProbs[4].at(5), 0);
  EXPECT_EQ(result.tokenLogProbs[0].at(kSot), 0);
  EXPECT_EQ(result.noSpeechProb, 0);
  EXPECT_FALSE(result.cache->alignmentWeights == nullptr);
}

TEST_F(DecodingLoopTest, LanguageTokenGivesTheLanguageWhenTheOptionsHaveNone) {
  auto in = inputs(false);
  in->setInitialPrompt({kSot});
  decoder.favoured = {kDe, kTranscribe, 5};
  auto result = decode(*in);
  EXPECT_EQ(result.language, "de");
  ASSERT_EQ(result.languageProbs.size(), 1u);
  EXPECT_LT(result.languageProbs.at("de"), 0);
}

TEST_F(DecodingLoopTest, GreedySamplerTemperatureIsRoundedToThreeDecimals) {
  auto in = inputs(true);
  decoder.favoured = {5};
  DecodingOptions options;
  options.topK = 1;
  GreedyTokenSampler sampler(0.12345f, kEot, options);
  auto result = decoder.decodeText(testsupport::scriptedEncoderOutput(), *in, sampler, options);
  EXPECT_FLOAT_EQ(result.temperature, 0.123f);
}

TEST_F(DecodingLoopTest, SampleLengthBoundsTheLoop) {
  auto in = inputs(true);
  decoder.favoured.assign(100, 5);
  DecodingOptions options;
  options.withoutTimestamps = true;
  options.compressionRatioThreshold.reset();
  options.sampleLength = 10;
  decode(*in, options);
  EXPECT_EQ(decoder.calls.size(), 7u);  // positions 3…9

  // A start beyond the bound runs no step and still yields a result.
  decoder.calls.clear();
  options.sampleLength = 2;
  in->reset(3, 224);
  auto result = decode(*in, options);
  EXPECT_TRUE(decoder.calls.empty());
  EXPECT_EQ(result.tokens.back(), kEot);
  EXPECT_EQ(result.timings->firstTokenTime, std::numeric_limits<double>::max());
}

TEST_F(DecodingLoopTest, MalformedModelOutputsFailTheWindow) {
  struct Case {
    const char* name;
    std::function<void(ScriptedDecoder&)> configure;
    WhisperError expected;
  };
  const std::vector<Case> cases = {
      {"no logits", [](ScriptedDecoder& d) { d.returnsLogits = false; },
       WhisperError::decodingLogitsFailed("Unable to decode logits")},
      {"no cache slices", [](ScriptedDecoder& d) { d.returnsCacheSlices = false; },
       WhisperError::decodingFailed("The decoder model returned no key/value cache slices")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDecoder scripted;
    scripted.favoured = {5, 6};
    c.configure(scripted);
    auto in = scripted.prepareDecoderInputs({kSot, kTime0});
    GreedyTokenSampler sampler(0, kEot, {});
    testsupport::expectError(
        [&] { scripted.decodeText(testsupport::scriptedEncoderOutput(), *in, sampler, DecodingOptions()); },
        c.expected);
  }

  // Logits without any usable value: the sampler reports a decoding failure.
  for (float bad : {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    ScriptedDecoder scripted;
    scripted.writeLogits = [bad](int, std::vector<float>& logits) { std::fill(logits.begin(), logits.end(), bad); };
    auto in = scripted.prepareDecoderInputs({kSot});
    GreedyTokenSampler sampler(0, kEot, {});
    try {
      scripted.decodeText(testsupport::scriptedEncoderOutput(), *in, sampler, DecodingOptions());
      ADD_FAILURE() << "no error for logits " << bad;
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.errorCase(), WhisperError::Case::decodingFailed);
    }
  }

  // Wrong input kinds.
  ScriptedDecoder scripted;
  auto in = scripted.prepareDecoderInputs({kSot});
  GreedyTokenSampler sampler(0, kEot, {});
  testsupport::expectError(
      [&] { scripted.decodeText(veltran::AudioEncoderOutputType(std::string("x")), *in, sampler, DecodingOptions()); },
      WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray"));
  scripted.setTokenizer(nullptr);
  testsupport::expectError(
      [&] { scripted.decodeText(testsupport::scriptedEncoderOutput(), *in, sampler, DecodingOptions()); },
      WhisperError::tokenizerUnavailable("Tokenizer is unavailable"));
}

TEST_F(DecodingLoopTest, ProgressReachesTheCallbackAndFalseStopsTheWindowEarly) {
  auto in = inputs(true);
  decoder.favoured.assign(12, 5);
  std::atomic<int> callbackCalls = 0;
  std::vector<int> lastTokens;
  // Step 2 waits until the callback has answered once; step 3 until it was called again, which happens
  // only after the first answer's stop flag was stored. The window must then end at step 3 at the latest.
  auto waitFor = [&](int count) {
    for (int i = 0; i < 20000 && callbackCalls.load() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  decoder.beforePrediction = [&](int call) {
    if (call == 2) waitFor(1);
    if (call == 3) waitFor(2);
  };
  auto result = decode(*in, {}, [&](const veltran::TranscriptionProgress& progress) -> std::optional<bool> {
    lastTokens = progress.tokens;
    EXPECT_FALSE(progress.text.empty());
    callbackCalls.fetch_add(1);
    return false;
  });
  EXPECT_LE(decoder.calls.size(), 4u);
  in.reset();  // the run's inputs deliver every queued report before they go
  EXPECT_GE(callbackCalls.load(), 1);
  EXPECT_EQ(lastTokens, std::vector<int>(result.tokens.begin(), result.tokens.end() - 1));
}

// A callback that blocks must not hold decoding up, and every report reaches it, in order, also across
// windows of a run (the streaming transcriber shows each intermediate text).
TEST_F(DecodingLoopTest, EveryReportReachesASlowCallbackInOrderWhileDecodingGoesOn) {
  auto in = inputs(true);
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::vector<size_t> reportSizes;
  auto callback = [&](const veltran::TranscriptionProgress& progress) -> std::optional<bool> {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return open; });
    reportSizes.push_back(progress.tokens.size());
    return std::nullopt;
  };
  size_t windows = 0;
  auto decoding = std::async(std::launch::async, [&] {
    for (; windows < 2; ++windows) {
      decoder.favoured.assign(6, 5);
      decoder.calls.clear();
      decode(*in, {}, callback);
      in->reset(3, 224);
    }
  });
  const bool decodedWhileBlocked = decoding.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  decoding.get();
  EXPECT_TRUE(decodedWhileBlocked) << "decoding waited for the callback";
  in.reset();
  // Each window posts after its six text steps: prompt of 4, then 5 … 10 tokens.
  const std::vector<size_t> window{5, 6, 7, 8, 9, 10};
  std::vector<size_t> expected = window;
  expected.insert(expected.end(), window.begin(), window.end());
  EXPECT_EQ(reportSizes, expected);
}

TEST_F(DecodingLoopTest, ACallbackThrowingAnythingIsLoggedAndDecodingGoesOn) {
  auto in = inputs(true);
  decoder.favoured.assign(3, 5);
  std::atomic<int> calls = 0;
  auto result = decode(*in, {}, [&](const veltran::TranscriptionProgress&) -> std::optional<bool> {
    if (calls.fetch_add(1) % 2) throw 42;
    throw std::runtime_error("callback failed");
  });
  in.reset();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(result.tokens.size(), 8u);  // prompt, three text tokens, end of text
}

TEST_F(DecodingLoopTest, StopAnswersDuringForcedPromptPositionsAreIgnored) {
  auto in = inputs(false);
  decoder.favoured = {7, 8, 52, 9, 10, kEot};
  std::atomic<int> callbackCalls = 0;
  decoder.beforePrediction = [&](int call) {
    // Let the answers to the forced positions 0 and 1 arrive before going on.
    if (call == 1 || call == 2)
      for (int i = 0; i < 20000 && callbackCalls.load() < call; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto result = decode(*in, {}, [&](const veltran::TranscriptionProgress& progress) -> std::optional<bool> {
    callbackCalls.fetch_add(1);
    return progress.tokens.size() > 4 ? std::optional<bool>() : std::optional<bool>(false);
  });
  EXPECT_EQ(decoder.calls.size(), 6u);
  EXPECT_EQ(result.tokens, (std::vector<int>{kSot, kEn, kTranscribe, 52, 9, 10, kEot}));
}

TEST_F(DecodingLoopTest, DetectLanguagePicksTheBestLanguageToken) {
  auto in = inputs(false);
  struct Case {
    int best;
    std::string expected;
  };
  for (const Case& c : {Case{kDe, "de"}, Case{49, "en"}}) {
    decoder.writeLogits = [best = c.best](int, std::vector<float>& logits) {
      logits[5] = 30;  // a text token, ruled out by the language filter
      logits[kEn] = 5;
      logits[static_cast<size_t>(best)] = 10;
    };
    GreedyTokenSampler sampler(0, kEot, {});
    auto result = decoder.detectLanguage(testsupport::scriptedEncoderOutput(), *in, sampler, {}, 0);
    EXPECT_EQ(result.language, c.expected);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_EQ(in->cacheLength()->valueAt(0), 0);
    EXPECT_EQ(in->inputIds()->valueAt(0), kSot);
  }
  auto result = decoder.detectLanguage(testsupport::scriptedEncoderOutput(), *in,
                                       *std::make_unique<GreedyTokenSampler>(0, kEot, DecodingOptions()), {}, 0);
  EXPECT_EQ(result.languageProbs.size(), 1u);
}
