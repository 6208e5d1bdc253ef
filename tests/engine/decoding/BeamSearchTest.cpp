// Beam search: the sampler's errors and ranking on scripted logits, then searches with a tiny generated
// decoder over a vocabulary cut down to four tokens, checked against greedy decoding, against a brute
// force over every sequence, and beam by beam against fresh single-sequence decodes of the same prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "engine/common/WhisperError.h"
#include "engine/decoding/TextDecoder.h"
#include "support/ScriptedDecoder.h"
#include "support/TestModels.h"

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using veltran::BeamCandidate;
using veltran::BeamSearchTokenSampler;
using veltran::DecodingOptions;

namespace {

constexpr int kEot = 40, kSot = 41;  // testsupport::ScriptedTokenizer's ids
constexpr float kNever = -std::numeric_limits<float>::infinity();

MLMultiArray logitsOf(const std::vector<float>& values) {
  MLMultiArray logits({1, 1, static_cast<int>(values.size())}, MLMultiArrayDataType::float32);
  std::copy(values.begin(), values.end(), logits.data<float>());
  return logits;
}

TEST(BeamSearchTokenSampler, BeamSizeTimesPatienceMustKeepACandidate) {
  struct Case {
    int beamSize;
    float patience;
    int maxCandidates;  // 0: rejected
  };
  for (const Case& c : {Case{5, 1.0f, 5}, {5, 1.5f, 7}, {2, 0.5f, 1}, {1, 1.0f, 1}, {0, 1.0f, 0}, {-2, -1.0f, 0},
                        {2, 0.4f, 0}, {3, 0.0f, 0}, {3, std::nanf(""), 0}}) {
    SCOPED_TRACE(std::to_string(c.beamSize) + " × " + std::to_string(c.patience));
    if (c.maxCandidates > 0) {
      EXPECT_EQ(BeamSearchTokenSampler(c.beamSize, kEot, c.patience).maxCandidates(), c.maxCandidates);
      continue;
    }
    try {
      BeamSearchTokenSampler(c.beamSize, kEot, c.patience);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                "Invalid beam size " + std::to_string(c.beamSize) + " or patience " + std::to_string(c.patience));
    }
  }
}

TEST(BeamSearchTokenSampler, SingleSequenceFormsTakeTheMostProbableTokenAndCloseWithEndOfText) {
  BeamSearchTokenSampler sampler(3, 2);
  const auto step = sampler.update({9}, logitsOf({0.0f, 1.0f, 3.0f}), {0.0f});
  EXPECT_EQ(step.tokens, (std::vector<int>{9, 2}));
  EXPECT_NEAR(step.logProbs.back(), 3.0 - std::log(1 + std::exp(1.0) + std::exp(3.0)), 1e-6);
  EXPECT_TRUE(step.completed);
  EXPECT_EQ(sampler.finalize({9, 1}, {0, -1}).tokens, (std::vector<int>{9, 1, 2}));
  EXPECT_EQ(sampler.finalize({9, 2}, {0, -1}).tokens, (std::vector<int>{9, 2}));
  try {
    sampler.update({9}, logitsOf({kNever, kNever, std::nanf("")}), {0.0f});
    ADD_FAILURE() << "no error";
  } catch (const veltran::WhisperError& error) {
    EXPECT_EQ(error.errorCase(), veltran::WhisperError::Case::decodingFailed);
  }
}

// A language over tokens 0, 1, 2 and the end of text 3, each next token's probabilities depending on the
// last token: after the prompt [9], "end" 0.4, "0" 0.35, "1" 0.25. The sequences that matter, with their
// log-probabilities and sampled lengths: [end] −0.916 (1), [0 end] −1.155 (2), [1 2 end] −1.542 (3).
std::vector<float> nextTokenLogits(int last) {
  static const std::map<int, std::vector<float>> probabilities = {
      {9, {0.35f, 0.25f, 0.0f, 0.4f}}, {0, {0.0f, 0.1f, 0.0f, 0.9f}},
      {1, {0.0f, 0.0f, 0.9f, 0.1f}},   {2, {0.05f, 0.0f, 0.0f, 0.95f}}};
  std::vector<float> logits;
  for (float p : probabilities.at(last)) logits.push_back(p > 0 ? std::log(p) : kNever);
  return logits;
}

// The whole search the decoding loop runs, on nextTokenLogits, for at most `steps` tokens.
std::vector<int> search(BeamSearchTokenSampler& sampler, int steps) {
  std::vector<std::vector<int>> beams{{9}};
  std::vector<std::vector<float>> logProbs{{0.0f}};
  std::vector<double> sums{0.0};
  for (int step = 0; step < steps && !sampler.isDone(); ++step) {
    std::vector<MLMultiArray> logits;
    for (const auto& beam : beams) logits.push_back(logitsOf(nextTokenLogits(beam.back())));
    std::vector<const MLMultiArray*> pointers;
    for (const auto& array : logits) pointers.push_back(&array);
    const auto next = sampler.advance(beams, logProbs, sums, pointers, step);
    if (sampler.isDone()) break;
    std::vector<std::vector<int>> extended;
    std::vector<std::vector<float>> extendedLogProbs;
    sums.clear();
    for (const BeamCandidate& candidate : next) {
      extended.push_back(beams[candidate.beam]);
      extended.back().push_back(candidate.token);
      extendedLogProbs.push_back(logProbs[candidate.beam]);
      extendedLogProbs.back().push_back(candidate.logProb);
      sums.push_back(candidate.sum);
    }
    beams = std::move(extended);
    logProbs = std::move(extendedLogProbs);
  }
  const auto& finished = sampler.finishedSequences();
  return finished[BeamSearchTokenSampler::best(finished)].tokens;
}

TEST(BeamSearchTokenSampler, PatienceAndLengthPenaltyDecideTheRanking) {
  struct Case {
    const char* name;
    int beamSize;
    float patience;
    std::optional<float> lengthPenalty;
    std::vector<int> best;
  };
  const Case cases[] = {
      {"one beam is greedy: the end of text first", 1, 1.0f, std::nullopt, {9, 3}},
      {"two finish first; by length [0 end] beats [end]", 2, 1.0f, std::nullopt, {9, 0, 3}},
      {"patience waits for a third, longer and better by length", 2, 1.5f, std::nullopt, {9, 1, 2, 3}},
      {"α = 0 ranks by the sum alone: the shortest", 2, 1.5f, 0.0f, {9, 3}},
      {"α = 1 divides by (5 + length) / 6, less than the length", 2, 1.5f, 1.0f, {9, 3}},
      {"α = 4 outweighs the length", 2, 1.5f, 4.0f, {9, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeamSearchTokenSampler sampler(c.beamSize, 3, c.patience, c.lengthPenalty);
    EXPECT_EQ(search(sampler, 5), c.best);
  }
  BeamSearchTokenSampler plain(2, 3), penalised(2, 3, 1.0f, 0.5f);
  EXPECT_DOUBLE_EQ(plain.rankingScore(-6.0, 3), -2.0);
  EXPECT_DOUBLE_EQ(penalised.rankingScore(-6.0, 3), -6.0 / std::sqrt(8.0 / 6.0));
}

// A tiny generated decoder with testsupport::ScriptedTokenizer's 60 ids, whose searches are restricted to
// the tokens 5, 6, 7 and the end of text by a configured filter, four tokens at most per window.
class BeamSearchDecodingTest : public ::testing::TestWithParam<quorvane::MLComputeUnits> {
 protected:
  static constexpr int kSampleLength = 4;
  static constexpr int kAllowed[] = {5, 6, 7, kEot};

  // Suppresses every other id and makes the end of text less likely, so that sequences run on; records
  // what it saw first, when asked to.
  struct Restriction : veltran::LogitsFiltering {
    static constexpr float kEndOfTextBias = -1.0f;
    std::function<void(const MLMultiArray&, const std::vector<int>&)> seen;
    MLMultiArray& filterLogits(MLMultiArray& logits, const std::vector<int>& tokens) override {
      if (seen) seen(logits, tokens);
      float* values = logits.data<float>();
      std::vector<float> kept(std::begin(kAllowed), std::end(kAllowed));
      for (size_t i = 0; i < kept.size(); ++i) kept[i] = values[kAllowed[i]];
      std::fill(values, values + logits.count(), kNever);
      for (size_t i = 0; i < kept.size(); ++i) values[kAllowed[i]] = kept[i];
      values[kEot] += kEndOfTextBias;
      return logits;
    }
  };

  BeamSearchDecodingTest() {
    dims.vocab = testsupport::ScriptedTokenizer::kVocabulary;
    dims.textCtx = dims.kvCache = 16;
    decoder.loadModel(testmodels::writeModel(folder.path(), "text_decoder", dims,
                                             testmodels::randomWeights("text_decoder", dims, 16)),
                      GetParam());
    decoder.setTokenizer(std::make_shared<testsupport::ScriptedTokenizer>());
    decoder.setLogitsFilters({restriction});
    encoderOutput = std::make_shared<MLMultiArray>(std::vector<int>{1, dims.audioState, 1, dims.audioCtx},
                                                   MLMultiArrayDataType::float32);
    std::mt19937 generator(12);
    std::uniform_real_distribution<float> values(-2.0f, 2.0f);
    for (size_t i = 0; i < encoderOutput->count(); ++i) encoderOutput->data<float>()[i] = values(generator);
    options.withoutTimestamps = true;
    options.sampleLength = kSampleLength;
  }

  veltran::DecodingResult decode(veltran::TokenSampling& sampler) {
    auto inputs = decoder.prepareDecoderInputs({kSot});
    return decoder.decodeText(veltran::AudioEncoderOutputType(encoderOutput), *inputs, sampler, options);
  }

  // What a step fed `tokens` one by one from position 0 into fresh caches gives at the last one.
  veltran::TextDecoderMLMultiArrayOutputType freshStep(const std::vector<int>& tokens) {
    auto inputs = decoder.prepareDecoderInputs({kSot});
    std::optional<veltran::TextDecoderMLMultiArrayOutputType> output;
    for (int t = 0; t < static_cast<int>(tokens.size()); ++t) {
      if (t > 0) {
        veltran::TextDecoding::updateKVCache(*inputs->keyCache(), *output->cache->keyCache, *inputs->valueCache(),
                                             *output->cache->valueCache, t - 1);
        inputs->advanceMasks(t - 1);
      }
      inputs->setInputId(tokens[static_cast<size_t>(t)]);
      inputs->setPosition(t);
      output = decoder.predictLogits(veltran::TextDecoderMLMultiArrayInputType{
          inputs->inputIds(), inputs->cacheLength(), inputs->keyCache(), inputs->valueCache(),
          inputs->kvCacheUpdateMask(), encoderOutput, inputs->decoderKeyPaddingMask()});
    }
    return *output;
  }

  // Every sequence of at most kSampleLength allowed tokens after the prompt, ended by the end of text or
  // cut at the budget, with each token's log-probability after the restriction.
  struct Sequence {
    std::vector<int> tokens;
    std::vector<float> logProbs;
  };
  void enumerate(Sequence prefix, std::vector<Sequence>& all) {
    const auto step = freshStep(prefix.tokens);
    MLMultiArray logits(step.logits->shape(), MLMultiArrayDataType::float32);
    for (size_t i = 0; i < logits.count(); ++i) logits.data<float>()[i] = static_cast<float>(step.logits->valueAt(i));
    restriction->filterLogits(logits, prefix.tokens);
    double total = 0;
    for (int id : kAllowed) total += std::exp(static_cast<double>(logits.data<float>()[id]));
    for (int id : kAllowed) {
      Sequence next = prefix;
      next.tokens.push_back(id);
      next.logProbs.push_back(static_cast<float>(logits.data<float>()[id] - std::log(total)));
      if (id == kEot || static_cast<int>(next.tokens.size()) - 1 == kSampleLength) all.push_back(next);
      else enumerate(next, all);
    }
  }

  // The sampler's score of a sequence of the brute force.
  static double score(const Sequence& sequence) {
    double sum = 0;
    for (float logProb : sequence.logProbs) sum += logProb;
    return BeamSearchTokenSampler(1, kEot).rankingScore(sum, static_cast<int>(sequence.tokens.size()) - 1);
  }

  testmodels::TempFolder folder;
  testmodels::Dimensions dims;
  veltran::TextDecoder decoder;
  std::shared_ptr<Restriction> restriction = std::make_shared<Restriction>();
  std::shared_ptr<MLMultiArray> encoderOutput;
  DecodingOptions options;
};

TEST_P(BeamSearchDecodingTest, OneBeamDecodesExactlyAsGreedy) {
  veltran::GreedyTokenSampler greedy(0, kEot, options);
  BeamSearchTokenSampler beam(1, kEot);
  const auto expected = decode(greedy), actual = decode(beam);
  EXPECT_EQ(actual.tokens, expected.tokens);
  EXPECT_EQ(actual.tokenLogProbs, expected.tokenLogProbs);
  EXPECT_EQ(actual.avgLogProb, expected.avgLogProb);
}

TEST_P(BeamSearchDecodingTest, BeamsFindWhatABruteForceFinds) {
  std::vector<Sequence> all;
  enumerate({{kSot}, {0.0f}}, all);
  ASSERT_EQ(all.size(), 1u + 3u + 9u + 27u + 81u);  // ended after 0 to 3 words, or cut at 4
  auto bruteForce = [&](const std::vector<int>& tokens) -> const Sequence& {
    for (const auto& sequence : all)
      if (sequence.tokens.size() <= tokens.size() &&
          std::equal(sequence.tokens.begin(), sequence.tokens.end(), tokens.begin()))
        return sequence;
    throw std::logic_error("not a sequence of the allowed tokens");
  };

  veltran::GreedyTokenSampler greedy(0, kEot, options);
  // 81 beams hold every sequence the budget allows; a step then takes more rows than one pass serves.
  BeamSearchTokenSampler three(3, kEot), exhaustive(81, kEot, 2.0f);
  const auto greedyResult = decode(greedy), threeResult = decode(three), exhaustiveResult = decode(exhaustive);
  for (const auto* result : {&greedyResult, &threeResult, &exhaustiveResult}) {
    const Sequence& truth = bruteForce(result->tokens);
    // The results' own log-probabilities, but for the closing end of text, which counts 0 as in greedy decoding.
    for (size_t i = 1; i < truth.tokens.size(); ++i)
      if (truth.tokens[i] != kEot) {
        EXPECT_NEAR(result->tokenLogProbs[i].begin()->second, truth.logProbs[i], 1e-5) << i;
      }
  }
  // At least as probable as greedy's by the ranking; on this model strictly: the fixture shows the gain.
  EXPECT_GT(score(bruteForce(threeResult.tokens)), score(bruteForce(greedyResult.tokens)));
  double best = -std::numeric_limits<double>::infinity();
  for (const auto& sequence : all) best = std::max(best, score(sequence));
  EXPECT_EQ(score(bruteForce(exhaustiveResult.tokens)), best);
}

TEST_P(BeamSearchDecodingTest, EveryBeamSeesTheLogitsOfAFreshDecodeAndTheChosenOneKeepsItsAlignment) {
  struct Seen {
    std::vector<int> tokens;
    std::vector<float> logits;
  };
  std::vector<Seen> seen;
  restriction->seen = [&](const MLMultiArray& logits, const std::vector<int>& tokens) {
    seen.push_back({tokens, std::vector<float>(logits.data<float>(), logits.data<float>() + logits.count())});
  };
  BeamSearchTokenSampler sampler(3, kEot);
  auto inputs = decoder.prepareDecoderInputs({kSot});
  const auto result = decoder.decodeText(veltran::AudioEncoderOutputType(encoderOutput), *inputs, sampler, options);
  restriction->seen = nullptr;

  ASSERT_GE(seen.size(), 1u + 3u);  // one beam, then three
  for (const auto& step : seen) {
    const auto fresh = freshStep(step.tokens);
    std::vector<float> logits(fresh.logits->count());
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(fresh.logits->valueAt(i));
    EXPECT_EQ(logits, step.logits) << "beam of " << step.tokens.size() << " tokens";
  }

  ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
  const auto& alignment = *result.cache->alignmentWeights;
  const size_t W = static_cast<size_t>(dims.audioCtx);
  std::vector<int> prefix;
  for (size_t t = 0; t + 1 < result.tokens.size() && result.tokens[t + 1] != kEot; ++t) {
    prefix.push_back(result.tokens[t]);
    const auto fresh = freshStep(prefix);
    for (size_t p = 0; p < W; ++p)
      EXPECT_EQ(alignment.valueAt((t + 1) * W + p),
                quorvane::Float16(static_cast<float>(fresh.cache->alignmentWeights->valueAt(p))).toFloat())
          << "row " << t + 1 << ", position " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(ComputePaths, BeamSearchDecodingTest,
                         ::testing::Values(quorvane::MLComputeUnits::cpuOnly, quorvane::MLComputeUnits::all),
                         [](const auto& info) { return quorvane::description(info.param); });

}  // namespace
