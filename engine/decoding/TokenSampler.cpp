/*
 * Turns filtered logits into tokens, either for a single sequence or for a whole set of beams at
 * once. The greedy sampler takes the maximum or draws among the top candidates, while the beam
 * sampler scores the extensions of every live beam together and sets ended sequences aside in a
 * list that persists between steps. Both read logits through the same helpers, which use the
 * model's array directly when its layout allows and otherwise copy it into a scratch buffer owned
 * by the sampler. Those buffers are overwritten by later calls, so one sampler serves one loop at
 * a time, and a beam search needs reset() before the next window.
 */
#include "engine/decoding/TokenSampler.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "engine-support/base/Logging.h"
#include "engine-support/kernels/TensorOps.h"
#include "engine/common/WhisperError.h"

namespace veltran {
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
namespace ops = quorvane::ops;

namespace {
// Callers dereference optionals right after a failed check, which is only valid because this never
// returns.
[[noreturn]] void failSampling(const std::string& reason) {
  quorvane::Logging::error("Sampling error: " + reason);
  throw WhisperError::decodingFailed("Sampling error: " + reason);
}

// Copies the logits (any element type, any stride of the last dimension) into `out` as floats.
void readLogits(const MLMultiArray& logits, std::vector<float>& out) {
  // Reading starts at element 0 and covers the last dimension only, so with larger leading
  // dimensions just the first row would be used.
  if (logits.shape().empty() || logits.count() == 0) failSampling("the logits are empty");
  const size_t count = static_cast<size_t>(logits.shape().back());
  const size_t stride = static_cast<size_t>(logits.strides().back());
  out.resize(count);
  if (logits.dataType() == MLMultiArrayDataType::float32 && stride == 1) {
    const float* values = logits.data<float>();
    std::copy(values, values + count, out.begin());
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(logits.valueAt(i * stride));
}

// Index of the largest log-probability, or nothing when none is a usable number (all -inf or NaN).
std::optional<size_t> bestIndex(std::span<const float> logProbs) {
  // The strict comparison makes NaN lose every time and gives ties to the lowest index. An empty
  // span yields nothing, and so does a +inf entry, because the winner must be finite.
  size_t best = 0;
  float bestValue = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < logProbs.size(); ++i)
    if (logProbs[i] > bestValue) {
      bestValue = logProbs[i];
      best = i;
    }
  if (!std::isfinite(bestValue)) return std::nullopt;
  return best;
}
// The logits as floats: the array's own storage when it is contiguous float32, else a copy in `scratch`.
std::span<const float> floatsOf(const MLMultiArray& logits, std::vector<float>& scratch) {
  // The returned view lives only as long as the array, or until the scratch buffer is next
  // written.
  if (logits.dataType() == MLMultiArrayDataType::float32 && !logits.shape().empty() && logits.strides().back() == 1)
    return {logits.data<float>(), static_cast<size_t>(logits.shape().back())};
  readLogits(logits, scratch);
  return scratch;
}

// The most probable token and its log-probability (the best logit less the log of the normaliser).
SampledToken mostProbable(const MLMultiArray& logits, std::vector<float>& scratch) {
  const std::span<const float> values = floatsOf(logits, scratch);
  const auto best = bestIndex(values);
  // Normalises just the winning entry instead of the whole vocabulary: logits 1, 3, 2 give 3 -
  // 3.408 = -0.408 for token 1. A missing best becomes NaN, so the one check below covers both
  // failures.
  const float logProb = best ? values[*best] - ops::logSumExp(values, values[*best]) : std::nanf("");
  if (!std::isfinite(logProb)) failSampling("the logits hold no usable distribution (all -inf or NaN)");
  return {static_cast<int>(*best), logProb};
}

// The k largest finite values with their ids, largest first (ties: the lower id), in one pass keeping a
// short sorted list: k is a beam's few candidates against a vocabulary of tens of thousands.
const std::vector<std::pair<int, float>>& largest(std::span<const float> values, size_t k,
                                                  std::vector<std::pair<int, float>>& top) {
  top.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    const float value = values[i];
    // Requires k of at least 1, since the last entry is read once the list is full. With k = 2 and
    // values 1, 3, 3, 2 the list ends as ids 1 and 2: the second 3 goes behind its equal and
    // pushes out the 1, then the 2 is rejected here.
    if (top.size() == k && !(value > top.back().second)) continue;  // most values: one comparison
    // Until the list is full nothing else stops unusable values; the negated comparison also
    // rejects NaN.
    if (!(value > -std::numeric_limits<float>::infinity()) || value == std::numeric_limits<float>::infinity()) continue;
    auto at = std::ranges::find_if(top, [&](const auto& entry) { return value > entry.second; });
    top.insert(at, {static_cast<int>(i), value});
    if (top.size() > k) top.pop_back();
  }
  return top;
}

// The lists with the chosen token appended; completed when it ends the text.
SamplingResult extendedWith(const std::vector<int>& tokens, const std::vector<float>& logProbs, SampledToken chosen,
                            int eotToken) {
  SamplingResult result{tokens, logProbs, chosen.token == eotToken};
  result.tokens.push_back(chosen.token);
  result.logProbs.push_back(chosen.logProb);
  return result;
}

// Closing twice is harmless: a sequence already ending in the end token keeps its lists. An added
// token gets log-probability 0, that is probability 1, so it leaves the sequence's sum unchanged.
SamplingResult closedWithEndOfText(const std::vector<int>& tokens, const std::vector<float>& logProbs, int eotToken) {
  SamplingResult result{tokens, logProbs, true};
  if (tokens.empty() || tokens.back() != eotToken) {
    result.tokens.push_back(eotToken);
    result.logProbs.push_back(0.0f);
  }
  return result;
}
}  // namespace

// Fallback that pays for copying both lists in update() and then keeps only their last entries.
// The beam sampler uses it, while the greedy one overrides it.
SampledToken TokenSampling::sample(const std::vector<int>& tokens, const MLMultiArray& logits,
                                   const std::vector<float>& logProbs) {
  SamplingResult result = update(tokens, logits, logProbs);
  if (result.tokens.empty() || result.logProbs.empty())
    throw WhisperError::decodingFailed("Sampling error: the sampler chose no token");
  return {result.tokens.back(), result.logProbs.back()};
}

// The generator is seeded from std::random_device and the seed is not kept, so draws at a non-zero
// temperature cannot be replayed.
GreedyTokenSampler::GreedyTokenSampler(float temperature, int eotToken, DecodingOptions decodingOptions)
    : temperature_(temperature),
      eotToken_(eotToken),
      decodingOptions_(std::move(decodingOptions)),
      random_(std::random_device{}()) {}

SampledToken GreedyTokenSampler::sampleLogits(const MLMultiArray& logits) {
  const bool temperatureSet = temperature_ != 0.0f;  // NaN counts as set
  if (!temperatureSet && logits.dataType() == MLMultiArrayDataType::float32 && !logits.shape().empty() &&
      logits.strides().back() == 1)
    return mostProbable(logits, scaled_);  // greedy on the model's own array
  readLogits(logits, scaled_);
  if (temperatureSet) {
    // A temperature of 0.5 doubles the logits and sharpens the distribution; 2 halves them and
    // flattens it.
    const float scale = 1.0f / temperature_;
    for (float& value : scaled_) value *= scale;
  }
  // Log-probabilities of the whole (scaled) distribution, in place.
  ops::logSoftmax(scaled_, scaled_);
  // Also checked when a draw follows, although the draw does not use the index, so that unusable
  // logits fail before any candidate is picked.
  const auto best = bestIndex(scaled_);
  if (!best) failSampling("the logits hold no usable distribution (all -inf or NaN)");
  if (!temperatureSet) return {static_cast<int>(*best), scaled_[*best]};

  // Validated only here, because the greedy choice has returned by now and does not depend on
  // topK.
  const int64_t topK = decodingOptions_.topK;
  if (topK < 1) failSampling("topK must be at least 1, got " + std::to_string(topK));
  // Clamped to the vocabulary size in 64 bits before the cast, so a huge topK simply means every
  // token.
  const size_t k = static_cast<size_t>(std::min<int64_t>(topK, static_cast<int64_t>(scaled_.size())));
  topValues_.resize(k);
  topIds_.resize(k);
  const size_t found = ops::topK(scaled_, k, topValues_, topIds_);
  // Probabilities of the candidates, then a draw over their total.
  ops::exp(std::span<const float>(topValues_.data(), found), std::span<float>(topValues_.data(), found));
  const float total = ops::sum(std::span<const float>(topValues_.data(), found));
  if (!(total > 0.0f) || !std::isfinite(total)) failSampling("the top-k probabilities have no valid sum");
  // Drawing over the total avoids renormalising the candidates. With probabilities 0.5, 0.3 and
  // 0.1 the range is 0 to 0.9, and a draw of 0.6 passes 0.5 but not 0.8, choosing the second.
  const float draw = std::uniform_real_distribution<float>(0.0f, total)(random_);
  // Stays on the first candidate if rounding keeps the running sum from ever exceeding the draw.
  size_t chosen = 0;
  float running = 0.0f;
  for (size_t i = 0; i < found; ++i) {
    running += topValues_[i];
    if (running > draw) {
      chosen = i;
      break;
    }
  }
  const int token = topIds_[chosen];
  // Looked up again by token id, since topValues_ now holds plain probabilities.
  return {token, scaled_[static_cast<size_t>(token)]};
}

// The choice depends on the logits alone. At a non-zero temperature each call advances the
// generator, so sample() followed by update() on the same logits may give different tokens.
SampledToken GreedyTokenSampler::sample(const std::vector<int>&, const MLMultiArray& logits,
                                        const std::vector<float>&) {
  return sampleLogits(logits);
}

SamplingResult GreedyTokenSampler::update(const std::vector<int>& tokens, const MLMultiArray& logits,
                                          const std::vector<float>& logProbs) {
  return extendedWith(tokens, logProbs, sampleLogits(logits), eotToken_);
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) {
  return closedWithEndOfText(tokens, logProbs, eotToken_);
}

BeamSearchTokenSampler::BeamSearchTokenSampler(int beamSize, int eotToken, float patience,
                                               std::optional<float> lengthPenalty)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience), lengthPenalty_(lengthPenalty) {
  // Beam size 5 with patience 1.5 allows 7 finished sequences; 5 with 0.1 truncates to 0 and is
  // refused. The negated test also catches a NaN patience, and the upper bound keeps the later
  // cast to int in range.
  const double candidates = std::trunc(static_cast<double>(beamSize) * static_cast<double>(patience));
  if (beamSize < 1 || !(candidates >= 1.0) || candidates > std::numeric_limits<int>::max())
    throw std::invalid_argument("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                std::to_string(patience));
  maxCandidates_ = static_cast<int>(candidates);
}

// Leaves the finished sequences and the last step's candidates untouched.
SamplingResult BeamSearchTokenSampler::update(const std::vector<int>& tokens, const MLMultiArray& logits,
                                              const std::vector<float>& logProbs) {
  return extendedWith(tokens, logProbs, mostProbable(logits, scratch_), eotToken_);
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) {
  return closedWithEndOfText(tokens, logProbs, eotToken_);
}

// The length is raised to at least 1 to avoid dividing by zero. For a sum of -6 over 7 tokens the
// score is -0.857 without a penalty, -3 with a penalty of 1 (divisor 12/6) and -6 with 0.
double BeamSearchTokenSampler::rankingScore(double sum, int length) const {
  const double tokens = std::max(length, 1);
  if (!lengthPenalty_) return sum / tokens;
  return sum / std::pow((5.0 + tokens) / 6.0, static_cast<double>(*lengthPenalty_));
}

size_t BeamSearchTokenSampler::best(const std::vector<BeamHypothesis>& candidates) {
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i].score > candidates[best].score) best = i;
  return best;
}

// The four lists run in parallel, one entry per live beam. With beamSize 2, sorted sums of -1.0,
// -1.2 (end), -1.5 and -2.0 (end) give next beams at -1.0 and -1.5; the first end is kept as
// finished and the second is never reached.
std::vector<BeamCandidate> BeamSearchTokenSampler::advance(const std::vector<std::vector<int>>& beams,
                                                           const std::vector<std::vector<float>>& logProbs,
                                                           const std::vector<double>& sums,
                                                           const std::vector<const MLMultiArray*>& logits,
                                                           int sampledLength) {
  // A beam contributes at most one extension that ends the text, so its beamSize + 1 best hold every
  // extension the next beams can need.
  const size_t perBeam = static_cast<size_t>(beamSize_) + 1;
  // Cleared on entry rather than on exit, because topCandidate() reads the list after the step.
  candidates_.clear();
  for (size_t i = 0; i < beams.size(); ++i) {
    const std::span<const float> values = floatsOf(*logits[i], scratch_);
    const auto& best = largest(values, perBeam, top_);
    // Taken over the full vocabulary, not just the kept few, so log-probabilities stay comparable
    // between beams.
    const float normaliser = best.empty() ? std::nanf("") : ops::logSumExp(values, best.front().second);
    if (!std::isfinite(normaliser)) failSampling("the logits hold no usable distribution (all -inf or NaN)");
    for (const auto& [token, logit] : best) {
      const float logProb = logit - normaliser;
      candidates_.push_back({i, token, logProb, sums[i] + logProb});
    }
  }
  // Best first; ties go to the earlier beam, then the lower token, so the search is deterministic.
  std::ranges::sort(candidates_, [](const BeamCandidate& a, const BeamCandidate& b) {
    return a.sum != b.sum ? a.sum > b.sum : a.beam != b.beam ? a.beam < b.beam : a.token < b.token;
  });
  std::vector<BeamCandidate> next;
  for (const BeamCandidate& candidate : candidates_) {
    // Tested before the token is looked at, so an ending ranked below the last chosen beam is
    // dropped.
    if (next.size() == static_cast<size_t>(beamSize_)) break;
    if (candidate.token != eotToken_) {
      next.push_back(candidate);
    } else if (!isDone()) {
      // The length counts the end token too: after 3 sampled tokens a sum of -2 scores -2 / 4 =
      // -0.5 without a penalty.
      BeamHypothesis finished{beams[candidate.beam], logProbs[candidate.beam],
                              rankingScore(candidate.sum, sampledLength + 1), candidate.beam};
      finished.tokens.push_back(eotToken_);
      finished.logProbs.push_back(candidate.logProb);
      finishedSequences_.push_back(std::move(finished));
    }
  }
  // May hold fewer than beamSize beams, even none, when few tokens have finite logits.
  return next;
}

}  // namespace veltran
