#include "engine/decoding/BeamSearch.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine-support/base/Logging.h"
#include "engine/common/WhisperError.h"

namespace veltran {
using quorvane::Float16;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

// Positions [0, count) of every channel of a [1, E, 1, S] cache, copied into another of its shape.
void copyPositions(const MLMultiArray& from, MLMultiArray& to, int count) {
  const size_t channels = static_cast<size_t>(from.shape()[1]), positions = static_cast<size_t>(from.shape()[3]);
  const size_t bytes = static_cast<size_t>(count) * quorvane::elementSize(from.dataType());
  const auto* source = static_cast<const std::byte*>(from.dataPointer());
  auto* target = static_cast<std::byte*>(to.dataPointer());
  const size_t rowBytes = positions * quorvane::elementSize(from.dataType());
  for (size_t c = 0; c < channels; ++c) std::memcpy(target + c * rowBytes, source + c * rowBytes, bytes);
}

// One step's cross-attention weights (W values of any float type) appended to `history` as floats.
void appendAlignment(const MLMultiArray& weights, std::vector<float>& history) {
  const size_t first = history.size();
  history.resize(first + weights.count());
  if (weights.dataType() == MLMultiArrayDataType::float16)
    quorvane::convertHalfToFloat(weights.data<Float16>(), history.data() + first, weights.count());
  else
    for (size_t i = 0; i < weights.count(); ++i) history[first + i] = static_cast<float>(weights.valueAt(i));
}

// The live beams and where their caches are: beam b's keys and values are in cache row slot[b].
struct LiveBeams {
  std::vector<std::vector<int>> tokens;
  std::vector<std::vector<float>> logProbs;
  std::vector<double> sums;
  std::vector<size_t> slot;
};

// The search's record of every step's alignment rows, to give the chosen sequence its own: rows[k] holds
// the weights of each beam live at step firstStep + k, sources[k] the beam each beam of the next step
// extends.
struct AlignmentHistory {
  int firstStep = 0;
  std::vector<std::vector<float>> rows;
  std::vector<std::vector<size_t>> sources;
  size_t width = 0;

  // Keeps a step's weights of every live beam and the beams the next step's extend.
  void record(const std::vector<TextDecoderMLMultiArrayOutputType>& outputs, const std::vector<BeamCandidate>& next) {
    width = outputs[0].cache->alignmentWeights->count();
    auto& stepRows = rows.emplace_back();
    for (const auto& output : outputs) appendAlignment(*output.cache->alignmentWeights, stepRows);
    auto& stepSources = sources.emplace_back();
    for (const auto& candidate : next) stepSources.push_back(candidate.beam);
  }

  // Writes the rows of the sequence that beam `beam` of step `step` carries (positions firstStep … step − 1)
  // into row position + 1 of `alignment` ([S, W] float16).
  void writeRows(int step, size_t beam, MLMultiArray& alignment) const {
    const int height = alignment.shape()[0];
    Float16* target = alignment.data<Float16>();
    for (int position = step - 1; position >= firstStep; --position) {
      const size_t k = static_cast<size_t>(position - firstStep);
      beam = sources[k][beam];
      if (position + 1 < height)
        quorvane::convertFloatToHalf(rows[k].data() + beam * width, target + static_cast<size_t>(position + 1) * width,
                                     width);
    }
  }
};

// Moves the caches to the next step's beams and writes each one's slices of this step at `position`: a
// beam takes over the cache row of the beam it extends; a further extension of the same beam gets a free
// row with positions [0, position) copied.
void gatherCaches(const std::vector<DecodingInputs::BeamRow>& rows, const std::vector<BeamCandidate>& next,
                  const std::vector<TextDecoderMLMultiArrayOutputType>& outputs, int position, LiveBeams& beams) {
  std::vector<bool> taken(beams.slot.size(), false), used(rows.size(), false);
  for (const auto& candidate : next) used[beams.slot[candidate.beam]] = true;
  std::vector<size_t> freeRows;
  for (size_t row = rows.size(); row-- > 0;)
    if (!used[row]) freeRows.push_back(row);
  std::vector<size_t> slots(next.size());
  for (size_t j = 0; j < next.size(); ++j) {
    const size_t source = next[j].beam;
    if (!taken[source]) {
      taken[source] = true;
      slots[j] = beams.slot[source];
      continue;
    }
    slots[j] = freeRows.back();
    freeRows.pop_back();
    copyPositions(*rows[beams.slot[source]].keyCache, *rows[slots[j]].keyCache, position);
    copyPositions(*rows[beams.slot[source]].valueCache, *rows[slots[j]].valueCache, position);
  }
  for (size_t j = 0; j < next.size(); ++j) {
    const auto& cache = outputs[next[j].beam].cache;
    TextDecoding::updateKVCache(*rows[slots[j]].keyCache, *cache->keyCache, *rows[slots[j]].valueCache,
                                *cache->valueCache, position);
  }
  beams.slot = std::move(slots);
}

// The next step's beams: each candidate's beam with its token; the cache rows stay as gathered.
LiveBeams extendedBeams(LiveBeams beams, const std::vector<BeamCandidate>& next) {
  LiveBeams extended{{}, {}, {}, std::move(beams.slot)};
  for (const auto& candidate : next) {
    extended.tokens.push_back(beams.tokens[candidate.beam]);
    extended.tokens.back().push_back(candidate.token);
    extended.logProbs.push_back(beams.logProbs[candidate.beam]);
    extended.logProbs.back().push_back(candidate.logProb);
    extended.sums.push_back(candidate.sum);
  }
  return extended;
}

// The chosen sequence into the outcome. As in greedy decoding, the window's end of text is not one of
// its sampled tokens: the result closes with it at log-probability 0.
void closeWithoutEndOfText(BeamHypothesis chosen, int eotToken, BeamSearchOutcome& outcome) {
  outcome.tokens = std::move(chosen.tokens);
  outcome.logProbs = std::move(chosen.logProbs);
  if (outcome.tokens.back() == eotToken) {
    outcome.tokens.pop_back();
    outcome.logProbs.pop_back();
  }
}

}  // namespace

BeamSearchOutcome searchBeams(const BeamSearchWindow& window, BeamSearchTokenSampler& sampler, int firstStep,
                              std::vector<int> tokens, std::vector<float> logProbs) {
  DecodingInputs& inputs = window.inputs;
  TranscriptionTimings& timings = window.timings;
  sampler.reset();
  const auto& rows = inputs.beamRows(static_cast<size_t>(sampler.beamSize()));
  LiveBeams beams{{std::move(tokens)}, {std::move(logProbs)}, {0.0}, {0}};
  AlignmentHistory history;
  history.firstStep = firstStep;
  std::vector<std::pair<int, size_t>> finishedAt;  // (step, beam) where each finished sequence ended
  BeamSearchOutcome outcome;
  int liveStep = firstStep;  // the step the live beams are about to take

  std::vector<TextDecoderMLMultiArrayInputType> batch;
  std::vector<std::unique_ptr<MLMultiArray>> scratch;
  std::vector<const MLMultiArray*> logits;
  for (int t = firstStep; t < window.loopCount; ++t) {
    const auto loopStart = Clock::now();
    const size_t live = beams.tokens.size();
    batch.clear();
    for (size_t b = 0; b < live; ++b) {
      const DecodingInputs::BeamRow& row = rows[beams.slot[b]];
      row.inputIds->data<int32_t>()[0] = beams.tokens[b].back();
      row.cacheLength->data<int32_t>()[0] = t;
      batch.push_back({row.inputIds, row.cacheLength, row.keyCache, row.valueCache, inputs.kvCacheUpdateMask(),
                       window.encoderOutput, inputs.decoderKeyPaddingMask()});
    }
    const auto predictionStart = Clock::now();
    const auto outputs = window.decoder.predictLogitsBatch(batch, window.stop);
    const auto predictionEnd = Clock::now();
    timings.decodingPredictions += secondsSince(predictionStart, predictionEnd);

    scratch.resize(live);
    logits.assign(live, nullptr);
    for (size_t b = 0; b < live; ++b) {
      if (!outputs[b].logits || outputs[b].logits->count() == 0)
        throw WhisperError::decodingLogitsFailed("Unable to decode logits");
      MLMultiArray& filtered = TextDecoder::floatLogits(outputs[b].logits, scratch[b]);
      for (const auto& filter : window.filters) filter->filterLogits(filtered, beams.tokens[b]);
      logits[b] = &filtered;
    }
    const auto filteringEnd = Clock::now();
    timings.decodingFiltering += secondsSince(predictionEnd, filteringEnd);

    const size_t finishedBefore = sampler.finishedSequences().size();
    const int sampled = static_cast<int>(beams.tokens[0].size()) - window.initialPromptIndex;
    const std::vector<BeamCandidate> next = sampler.advance(beams.tokens, beams.logProbs, beams.sums, logits, sampled);
    for (size_t f = finishedBefore; f < sampler.finishedSequences().size(); ++f)
      finishedAt.emplace_back(t, sampler.finishedSequences()[f].beam);
    const auto samplingEnd = Clock::now();
    timings.decodingSampling += secondsSince(filteringEnd, samplingEnd);

    if (t == window.prefilledIndex && window.options.firstTokenLogProbThreshold)
      outcome.isFirstTokenLogProbTooLow = sampler.topCandidate().logProb < *window.options.firstTokenLogProbThreshold;
    const bool completed = sampler.isDone() || next.empty() ||
                           beams.tokens[0].size() >= static_cast<size_t>(window.tokenBudget) ||
                           outcome.isFirstTokenLogProbTooLow;
    if (!completed) {
      for (size_t b = 0; b < live; ++b)
        if (!outputs[b].cache || !outputs[b].cache->keyCache || !outputs[b].cache->valueCache)
          throw WhisperError::decodingFailed("The decoder model returned no key/value cache slices");
      if (outputs[0].cache->alignmentWeights) {
        outcome.hasAlignment = true;
        history.record(outputs, next);
      }
      gatherCaches(rows, next, outputs, t, beams);
      beams = extendedBeams(std::move(beams), next);
      liveStep = t + 1;
      inputs.advanceMasks(t);
      timings.decodingKvCaching += secondsSince(samplingEnd);
      timings.totalKVUpdateRuns += 1;
      if (window.progress) {
        const auto& best = beams.logProbs.front();
        double total = 0;
        for (float value : best) total += value;
        window.progress->post(window.progressWindow, beams.tokens.front(),
                              static_cast<float>(total / static_cast<double>(best.size())), timings, true);
      }
    }
    timings.decodingNonPrediction += secondsSince(predictionEnd);
    timings.decodingLoop += secondsSince(loopStart);
    timings.totalDecodingLoops += 1;
    if (completed) break;
    if (t == window.prefilledIndex) {
      quorvane::Logging::debug("Found first token at:", currentAbsoluteTime());
      timings.firstTokenTime = currentAbsoluteTime();
    }
    if (window.earlyStop.get(window.windowId)) break;
  }

  // The finished sequences, and the live beams too while fewer than maxCandidates finished.
  std::vector<BeamHypothesis> candidates = sampler.finishedSequences();
  std::vector<std::pair<int, size_t>> ends = finishedAt;
  if (!sampler.isDone()) {
    const int sampled = static_cast<int>(beams.tokens[0].size()) - window.initialPromptIndex;
    for (size_t b = 0; b < beams.tokens.size(); ++b) {
      candidates.push_back({beams.tokens[b], beams.logProbs[b], sampler.rankingScore(beams.sums[b], sampled), b});
      ends.emplace_back(liveStep, b);
    }
  }
  const size_t chosen = BeamSearchTokenSampler::best(candidates);
  if (outcome.hasAlignment) history.writeRows(ends[chosen].first, ends[chosen].second, *inputs.alignmentWeights());
  closeWithoutEndOfText(std::move(candidates[chosen]), sampler.eotToken(), outcome);
  return outcome;
}


}  // namespace veltran
