// Logits filters, token samplers and decoder inputs: the pieces each decoding step uses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "engine/common/WhisperError.h"
#include "engine/decoding/LogitsFilter.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/decoding/TextDecoderContextPrefill.h"
#include "engine/decoding/TokenSampler.h"
#include "support/ScriptedDecoder.h"

using quorvane::Float16;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using namespace veltran;

namespace {

// Suppression means a logit of exactly -inf, which softmax turns into probability zero. The
// helpers below test for that value, not for a merely lowered logit.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kV = testsupport::ScriptedTokenizer::kVocabulary;
// The vocabulary has 60 ids: text lies below 40, the special tokens from 40 to 49, and the ten
// timestamps from 50 to 59.
constexpr int kEot = 40, kSot = 41, kEn = 42, kTranslate = 44, kTranscribe = 45, kNoTs = 48, kT0 = 50;

// The function-local static is built on the first call and lives until the program ends, so a
// filter may hold on to the returned reference.
const SpecialTokens& special() {
  static const testsupport::ScriptedTokenizer tokenizer;
  return tokenizer.specialTokens();
}

MLMultiArray logitsOf(std::vector<float> values) {
  MLMultiArray logits({1, 1, static_cast<int>(values.size())}, MLMultiArrayDataType::float32);
  std::copy(values.begin(), values.end(), logits.data<float>());
  return logits;
}

// The ids whose logit is -inf.
std::vector<int> suppressed(const MLMultiArray& logits) {
  // Ids are collected in ascending order, so an expected list must be sorted as well. NaN compares
  // unequal to -inf and is not listed.
  std::vector<int> ids;
  for (int i = 0; i < static_cast<int>(logits.count()); ++i)
    if (logits.data<float>()[i] == -kInf) ids.push_back(i);
  return ids;
}

// Half-open: range(kT0, kT0 + 8) gives 50 to 57 and leaves 58 out.
std::vector<int> range(int begin, int end) {
  std::vector<int> ids;
  for (int i = begin; i < end; ++i) ids.push_back(i);
  return ids;
}

// Sorting puts the merged ids in the order suppressed() reports them. Duplicates are kept, so the
// two lists must not overlap.
std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

}  // namespace

TEST(TimestampRulesFilter, PairingAndMonotonicRules) {
  // Text and end-of-text logits high enough that the probability rule never fires here.
  std::vector<float> values(kV, 0.0f);
  // At logit 10 a single token weighs e^10 ≈ 22026, while ten timestamps at logit 0 add up to 10.
  values[3] = 10;
  // The third case expects ids 0 to 39 to be suppressed, so there the end of text has to carry the
  // high logit against the timestamps still open.
  values[kEot] = 10;
  const std::vector<int> prompt{kSot, kEn, kTranscribe, kT0};
  struct Case {
    const char* name;
    std::vector<int> sampled;
    std::vector<int> expected;
  };
  // With 55 as the last timestamp and text after it, 50 to 55 are closed and 56 is the first one
  // allowed. When a closing 58 was just sampled, 58 itself stays allowed, because the next segment
  // may start where the last one ended. The no-timestamps token is suppressed in every case.
  const std::vector<Case> cases = {
      {"nothing sampled yet", {}, {kNoTs}},
      {"a lone timestamp counts as a pair: text must follow", {kT0 + 5}, join({kNoTs}, range(kT0, kV))},
      {"text then timestamp: close with a timestamp ≥ it or end",
       {kT0 + 5, 7, kT0 + 8},
       join(join({kNoTs}, range(0, kEot)), range(kT0, kT0 + 8))},
      {"after text, no timestamp before the last one + 1", {kT0 + 5, 7}, join({kNoTs}, range(kT0, kT0 + 6))},
  };
  // The 4 is the prompt's length, so the rules look only at what c.sampled adds behind it.
  TimestampRulesFilter filter(special(), 4, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filters write into the array they are given, so each case needs fresh logits or it would
    // inherit the suppressions of the one before.
    auto logits = logitsOf(values);
    std::vector<int> tokens = prompt;
    tokens.insert(tokens.end(), c.sampled.begin(), c.sampled.end());
    filter.filterLogits(logits, tokens);
    EXPECT_EQ(suppressed(logits), c.expected);
  }
}

TEST(TimestampRulesFilter, SampleBeginNeedsATaskTokenOnMultilingualModels) {
  TimestampRulesFilter multilingual(special(), 4, true);
  // The task token at index 2 would allow sampling from index 3, but the configured 4 is later and
  // wins.
  EXPECT_EQ(multilingual.sampleBegin({kSot, kEn, kTranscribe, kT0}), 4);
  // Here the configured 1 is too early: the task token itself sits at index 1, so sampling begins
  // at 2, right after it.
  EXPECT_EQ(TimestampRulesFilter(special(), 1, true).sampleBegin({kSot, kTranslate, kT0}), 2);
  // The task token comes three places after start-of-transcript, which is too far to count, so
  // there is no sampling start.
  EXPECT_EQ(multilingual.sampleBegin({kSot, kEn, kT0, kTranscribe}), std::nullopt);
  auto logits = logitsOf(std::vector<float>(kV, 0.0f));
  // Without a task token the whole filter stands aside: even the no-timestamps token, suppressed
  // in every case above, keeps its logit.
  multilingual.filterLogits(logits, {kSot, kEn, kT0, 5, 6});
  EXPECT_TRUE(suppressed(logits).empty());
  // With the multilingual flag off no task token is looked for, and the configured index comes
  // back even though the prompt is shorter than it.
  EXPECT_EQ(TimestampRulesFilter(special(), 2, false).sampleBegin({kSot}), 2);
}

// A previous-text prompt puts <|startofprev|> and its text before <|startoftranscript|>; the task token is
// looked for after the latter, so the rules stay on and timestamps still never go back.
TEST(TimestampRulesFilter, APreviousTextPromptKeepsTheRulesOn) {
  constexpr int kPrevious = 46;
  const std::vector<int> prompt{kPrevious, 3, 4, 5, kSot, kEn, kTranscribe, kT0};
  TimestampRulesFilter filter(special(), static_cast<int>(prompt.size()), true);
  // Start-of-transcript is at index 4 and the task token at 6, two places on as in a plain prompt,
  // so the configured 8 stands.
  EXPECT_EQ(filter.sampleBegin(prompt), 8);
  std::vector<float> values(kV, 0.0f);
  values[3] = 10;
  auto logits = logitsOf(values);
  std::vector<int> tokens = prompt;
  tokens.insert(tokens.end(), {kT0 + 5, 7});
  filter.filterLogits(logits, tokens);
  // The same outcome as without previous text: 55 was the last timestamp, so 50 to 55 are closed
  // after the text token 7.
  EXPECT_EQ(suppressed(logits), join({kNoTs}, range(kT0, kT0 + 6)));
  // The task token must still follow start-of-transcript closely.
  EXPECT_EQ(filter.sampleBegin({kPrevious, kTranscribe, kSot, kEn, 3, kTranscribe}), std::nullopt);
}

TEST(TimestampRulesFilter, ProbabilityRuleForcesATimestampWhenTimestampsTogetherOutweighText) {
  // Ten timestamps at logit 1 (total e·10) against a best text token at 3 (e^3 ≈ 20): the rule fires.
  std::vector<float> values(kV, -5.0f);
  // Compared as logarithms, the timestamps together reach 1 + ln 10 ≈ 3.30. That beats a text
  // logit of 3 but not one of 4, although no single timestamp beats either.
  for (int id = kT0; id < kV; ++id) values[static_cast<size_t>(id)] = 1.0f;
  values[3] = 3.0f;
  EXPECT_TRUE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logitsOf(values), kT0));
  auto logits = logitsOf(values);
  TimestampRulesFilter(special(), 4, true).filterLogits(logits, {kSot, kEn, kTranscribe, kT0});
  // Once the rule fires, everything below the first timestamp goes, end of text included, so the
  // next token has to be a timestamp.
  EXPECT_EQ(suppressed(logits), range(0, kT0));
  // A best text token at 4 (e^4 ≈ 55 > 27) keeps the text.
  values[3] = 4.0f;
  EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logitsOf(values), kT0));
  // All -inf and NaN logits never fire it.
  EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(
      logitsOf(std::vector<float>(kV, -kInf)), kT0));
  EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(
      logitsOf(std::vector<float>(kV, std::nanf(""))), kT0));
}

TEST(LogitsFilters, SuppressionFilters) {
  auto logits = logitsOf(std::vector<float>(kV, 1.0f));
  // This filter acts at one length only: with three tokens it changes nothing, with four, the
  // configured start, it suppresses id 1 and the end of text.
  SuppressBlankFilter blank(special(), 4);
  blank.filterLogits(logits, {kSot, kEn, kTranscribe});
  EXPECT_TRUE(suppressed(logits).empty());
  blank.filterLogits(logits, {kSot, kEn, kTranscribe, kT0});
  EXPECT_EQ(suppressed(logits), (std::vector<int>{1, kEot}));

  logits = logitsOf(std::vector<float>(kV, 1.0f));
  // 1000 and -1 lie outside the 60 logits and must be skipped; using them as indices would write
  // outside the array.
  SuppressTokensFilter({3, 7, 1000, -1}).filterLogits(logits, {});
  EXPECT_EQ(suppressed(logits), (std::vector<int>{3, 7}));

  logits = logitsOf(std::vector<float>(kV, 1.0f));
  // This one works the other way round: the listed ids are the ones kept, so 60 - 3 = 57 are
  // suppressed and the kept logits stay as they were.
  LanguageLogitsFilter language({42, 43, 49}, kV, 0);
  language.filterLogits(logits, {kSot});
  EXPECT_EQ(suppressed(logits).size(), static_cast<size_t>(kV - 3));
  EXPECT_EQ(logits.data<float>()[43], 1.0f);
}

TEST(LogitsFilters, ChainFollowsTheOptions) {
  testsupport::ScriptedDecoder decoder;
  const auto& tokenizer = *decoder.tokenizer();
  DecodingOptions options;
  options.suppressBlank = true;
  // The end of text is dropped from the list when the chain is built, leaving {3, 4}; if it were
  // suppressed, a sequence could not end by itself.
  options.supressTokens = {kEot, 3, 4};
  auto chain = decoder.createLogitsFilters(options, 3, 4, tokenizer);
  ASSERT_EQ(chain.size(), 3u);
  // The chain holds base-class pointers, so the casts check both the kind of each filter and its
  // place: blank, token list, timestamp rules.
  auto* blank = dynamic_cast<SuppressBlankFilter*>(chain[0].get());
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->sampleBegin(), 4);  // acts when the first token is sampled
  ASSERT_NE(dynamic_cast<SuppressTokensFilter*>(chain[1].get()), nullptr);
  EXPECT_EQ(dynamic_cast<SuppressTokensFilter*>(chain[1].get())->suppressTokens(), (std::vector<int>{3, 4}));
  EXPECT_NE(dynamic_cast<TimestampRulesFilter*>(chain[2].get()), nullptr);

  options = DecodingOptions();
  options.withoutTimestamps = true;
  // The chain must hold this very object, not a copy, so the comparison below is between pointers.
  auto custom = std::make_shared<SuppressTokensFilter>(std::vector<int>{9});
  decoder.setLogitsFilters({custom});
  chain = decoder.createLogitsFilters(options, 0, 4, tokenizer);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], custom);
}

TEST(GreedyTokenSampler, PicksTheBestTokenWithItsLogProbability) {
  std::vector<float> values(kV, 0.0f);
  values[7] = 2.0f;
  values[9] = 1.5f;
  // The other 58 tokens have logit 0 and add 1 each: 2 - ln(7.39 + 4.48 + 58) ≈ -2.25.
  const double expectedLogProb = 2.0 - std::log(std::exp(2.0) + std::exp(1.5) + (kV - 2));
  DecodingOptions options;
  // With a single candidate even a random draw can only return token 7, which makes the sampled
  // temperatures testable with exact expectations.
  options.topK = 1;
  for (float temperature : {0.0f, 0.7f, 5.0f}) {
    GreedyTokenSampler sampler(temperature, kEot, options);
    for (int i = 0; i < 20; ++i) {
      auto result = sampler.update({1, 2}, logitsOf(values), {0, 0});
      ASSERT_EQ(result.tokens, (std::vector<int>{1, 2, 7}));
      EXPECT_FALSE(result.completed);
      if (temperature == 0.0f) {
        EXPECT_NEAR(result.logProbs.back(), expectedLogProb, 1e-5);
      } else {
        // From the whole scaled distribution, not renormalised over the single candidate.
        const double scaled = 2.0 / temperature -
                              std::log(std::exp(2.0 / temperature) + std::exp(1.5 / temperature) + (kV - 2));
        EXPECT_NEAR(result.logProbs.back(), scaled, 1e-5);
      }
    }
  }
  // Completion follows from the sampled token being the end of text; an empty token history is
  // accepted.
  values[kEot] = 10;
  EXPECT_TRUE(GreedyTokenSampler(0, kEot, options).update({}, logitsOf(values), {}).completed);
}

TEST(GreedyTokenSampler, TopKDrawsOnlyAmongTheCandidates) {
  // The 58 other tokens together hold about 35% of the probability (58·e^-3 ≈ 2.9 against 2e ≈
  // 5.4), so without the cut 200 draws would almost surely hit one of them. Missing one of the two
  // equal candidates is just as improbable.
  std::vector<float> values(kV, -3.0f);
  values[4] = 1.0f;
  values[5] = 1.0f;
  DecodingOptions options;
  options.topK = 2;
  GreedyTokenSampler sampler(1.0f, kEot, options);
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) seen.insert(sampler.sampleLogits(logitsOf(values)).token);
  EXPECT_EQ(seen, (std::set<int>{4, 5}));
}

TEST(GreedyTokenSampler, UnusableDistributionsFailTheStep) {
  DecodingOptions options;
  struct Case {
    const char* name;
    float temperature;
    int64_t topK;
    std::vector<float> values;
  };
  std::vector<float> ordinary(kV, 0.0f);
  // Each row leaves nothing to choose from or no valid scale. The step must then raise
  // decodingFailed instead of returning an arbitrary token.
  const std::vector<Case> cases = {
      {"all -inf", 0, 5, std::vector<float>(kV, -kInf)},
      {"all NaN", 0, 5, std::vector<float>(kV, std::nanf(""))},
      {"all -inf, sampled", 1, 5, std::vector<float>(kV, -kInf)},
      {"topK 0", 1, 0, ordinary},
      {"negative topK", 1, -3, ordinary},
      {"NaN temperature", std::nanf(""), 5, ordinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.topK = c.topK;
    GreedyTokenSampler sampler(c.temperature, kEot, options);
    try {
      sampler.update({}, logitsOf(c.values), {});
      ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.errorCase(), WhisperError::Case::decodingFailed);
    }
  }
}

TEST(GreedyTokenSampler, FinalizeClosesWithEndOfText) {
  GreedyTokenSampler sampler(0, kEot, {});
  // The added end of text gets log-probability 0, so closing a sequence leaves its sum unchanged.
  // One that already ends with it gets no second.
  auto closed = sampler.finalize({3, 4}, {-1, -2});
  EXPECT_EQ(closed.tokens, (std::vector<int>{3, 4, kEot}));
  EXPECT_EQ(closed.logProbs, (std::vector<float>{-1, -2, 0}));
  EXPECT_TRUE(closed.completed);
  EXPECT_EQ(sampler.finalize({3, kEot}, {-1, -2}).tokens, (std::vector<int>{3, kEot}));
  // Tokens and log-probabilities stay the same length even when nothing was sampled.
  auto empty = sampler.finalize({}, {});
  EXPECT_EQ(empty.tokens, (std::vector<int>{kEot}));
  EXPECT_EQ(empty.logProbs, (std::vector<float>{0}));
}

TEST(DecodingInputs, PreparationPromptsAndReset) {
  testsupport::ScriptedDecoder decoder;
  const int S = testsupport::ScriptedDecoder::kCacheLength;
  auto in = decoder.prepareDecoderInputs({kSot});
  EXPECT_EQ(in->keyCache()->shape(), (std::vector<int>{1, 4, 1, S}));
  EXPECT_EQ(in->alignmentWeights()->shape(), (std::vector<int>{S, 3}));
  // Position 0 is open from the start, for the first token to be fed. The later positions carry
  // -10000, which attention adds to their scores to blot them out.
  EXPECT_EQ(in->kvCacheUpdateMask()->valueAt(0), 1);
  EXPECT_EQ(in->decoderKeyPaddingMask()->valueAt(1), -10000);
  EXPECT_EQ(in->prefillKeyCache(), nullptr);

  // English-only model: no language or task token; prompt tokens filtered and cut to the last 111.
  DecodingOptions options;
  std::vector<int> promptTokens;
  // Odd indices hold text, even ones a special token. The last 111 ids are indices 89 to 199, with
  // 56 odd ones among them. Cutting comes before filtering: the other way round, all 100 text ids
  // would fit.
  for (int i = 0; i < 200; ++i) promptTokens.push_back(i % 2 ? 3 : kEot);
  options.promptTokens = promptTokens;
  // The special token inside the prefix is filtered out too, so only 5 and 6 reach the prompt.
  options.prefixTokens = std::vector<int>{5, kEot, 6};
  decoder.setPrefillData(std::make_shared<TextDecoderContextPrefill>());
  in = decoder.prefillDecoderInputs(in, options);
  std::vector<int> expected{46};
  expected.insert(expected.end(), 56, 3);  // of the last 111 ids, 56 are text
  expected.insert(expected.end(), {kSot, kT0, 5, 6});
  EXPECT_EQ(in->initialPrompt(), expected);
  EXPECT_EQ(decoder.lastPrefillTask, -1);  // prompt tokens turn the prefill model off
  EXPECT_EQ(in->cacheLength()->valueAt(0), 0);

  // Translation prefill: three positions inserted at the start-of-transcript index.
  decoder.setIsModelMultilingual(true);
  // Fresh options also drop the prompt tokens, which would keep the prefill model off here as
  // well.
  options = DecodingOptions();
  options.task = DecodingTask::translate;
  options.language = "de";
  in = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({kSot}), options);
  EXPECT_EQ(in->initialPrompt(), (std::vector<int>{kSot, 43, kTranslate, kT0}));
  EXPECT_EQ(decoder.lastPrefillTask, 1);
  EXPECT_EQ(decoder.lastPrefillLanguage, 43);
  // Three of the four prompt tokens are covered by the prefilled cache, so the next one to feed is
  // at index 3.
  EXPECT_EQ(in->cacheLength()->valueAt(0), 3);
  // Flat index 2 is channel 0, position 2; each channel takes S consecutive values.
  EXPECT_EQ(in->keyCache()->valueAt(2), 102);
  EXPECT_EQ(in->valueCache()->valueAt(S + 1), 201);  // channel 1, position 1
  for (int p = 0; p < S; ++p) {
    // Attention may look at the three prefilled positions and the current one, while the update
    // mask marks just the position being written.
    EXPECT_EQ(in->decoderKeyPaddingMask()->valueAt(p), p <= 3 ? 0 : -10000) << p;
    EXPECT_EQ(in->kvCacheUpdateMask()->valueAt(p), p == 3 ? 1 : 0) << p;
  }

  // Reset past the cache length writes nothing outside the arrays; the caches stay.
  in->reset(0, 224);
  EXPECT_EQ(in->cacheLength()->valueAt(0), 0);
  for (int p = 0; p < S; ++p) EXPECT_EQ(in->kvCacheUpdateMask()->valueAt(p), p == 0 ? 1 : 0) << p;
  EXPECT_EQ(in->decoderKeyPaddingMask()->valueAt(1), -10000);
  // Old keys may stay in the cache because the padding mask hides them until their position is
  // written again.
  EXPECT_EQ(in->keyCache()->valueAt(2), 102);
}

// A window that uses its whole token budget opens the position just past it; the reset before the next
// window (or fallback) must close it again, or every later step would attend to a stale key.
TEST(DecodingInputs, ResetClosesEveryPositionAWindowOpened) {
  testsupport::ScriptedDecoder decoder;
  const int S = testsupport::ScriptedDecoder::kCacheLength;
  const int sampleLength = 8;
  for (int prefilled : {0, 3}) {
    SCOPED_TRACE("prefilled " + std::to_string(prefilled));
    auto in = decoder.prepareDecoderInputs({kSot});
    in->openMasksThrough(prefilled);
    // Advancing from t opens t + 1, so the last call, with t = 7, opens position 8, and reset must
    // close up to and including sampleLength.
    for (int t = prefilled; t < sampleLength; ++t) in->advanceMasks(t);
    in->reset(prefilled, sampleLength);
    for (int p = 0; p < S; ++p) {
      EXPECT_EQ(in->decoderKeyPaddingMask()->valueAt(p), p <= prefilled ? 0 : -10000) << p;
      EXPECT_EQ(in->kvCacheUpdateMask()->valueAt(p), p == prefilled ? 1 : 0) << p;
    }
  }
}

TEST(DecodingInputs, CacheInsertionStaysInsideTheArrays) {
  MLMultiArray key({1, 3, 1, 5}, MLMultiArrayDataType::float16), value({1, 3, 1, 5}, MLMultiArrayDataType::float16);
  MLMultiArray keySlice({1, 3, 1, 2}, MLMultiArrayDataType::float32), valueSlice({1, 3, 1, 2}, MLMultiArrayDataType::float32);
  // Per channel the key slice holds (1, 2), (3, 4) and (5, 6), the value slice the same negated.
  for (int i = 0; i < 6; ++i) {
    keySlice.data<float>()[i] = static_cast<float>(i + 1);
    valueSlice.data<float>()[i] = static_cast<float>(-(i + 1));
  }
  TextDecoding::updateKVCache(key, keySlice, value, valueSlice, 4);  // only position 4 fits
  // A channel spans five values, so position 4 is at flat indices 4, 9 and 14. Only each channel's
  // first slice value fits; the second would spill into the next channel's position 0.
  EXPECT_EQ(key.valueAt(4), 1);
  EXPECT_EQ(key.valueAt(5 + 4), 3);
  EXPECT_EQ(value.valueAt(10 + 4), -5);
  EXPECT_EQ(key.valueAt(3), 0);
  TextDecoding::updateKVCache(key, keySlice, value, valueSlice, 7);  // nothing fits

  MLMultiArray alignment({3, 2}, MLMultiArrayDataType::float16), row({1, 2}, MLMultiArrayDataType::float32);
  row.data<float>()[0] = 0.25f;
  row.data<float>()[1] = 0.75f;
  // The weights go one row below the given index: index 1 fills row 2, flat indices 4 and 5. Both
  // values are exact in half precision, so they can be compared with equality.
  TextDecoding::updateAlignmentWeights(alignment, row, 1);
  EXPECT_EQ(alignment.valueAt(4), 0.25);
  EXPECT_EQ(alignment.valueAt(5), 0.75);
  TextDecoding::updateAlignmentWeights(alignment, row, 2);  // row 3 is outside
}
