/*
 * Turns one step's logits into the next token and its log-probability. At temperature zero the
 * best logit wins; otherwise the logits are scaled, normalised and a token is drawn from the top-k
 * candidates. update appends the choice to copies of the token and log-probability histories, and
 * finalize makes sure the sequence ends with the end token. The greedy sampler reuses its scratch
 * buffers and random generator from step to step, so one instance must not serve two decoding
 * calls at once.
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
// Being noreturn, it lets callers dereference an optional right after the failed check without a
// further branch.
[[noreturn]] void failSampling(const std::string& reason) {
  quorvane::Logging::error("Sampling error: " + reason);
  throw WhisperError::decodingFailed("Sampling error: " + reason);
}

// Copies the logits (any element type, any stride of the last dimension) into `out` as floats.
void readLogits(const MLMultiArray& logits, std::vector<float>& out) {
  // The shape test has to come first, since back() on an empty shape is undefined.
  if (logits.shape().empty() || logits.count() == 0) failSampling("the logits are empty");
  // Only the last dimension is read, starting at offset 0, so any leading axes are taken at index
  // 0.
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
  // The strict comparison passes over NaN and gives ties to the lowest index: {2, NaN, 5, 5}
  // yields 2. An empty span leaves the best value at -inf and so yields nothing, as does a +inf
  // entry.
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
}  // namespace

SampledToken TokenSampling::sample(const std::vector<int>& tokens, const MLMultiArray& logits,
                                   const std::vector<float>& logProbs) {
  // Relies on update putting the new token and its log-probability at the end of their lists; the
  // histories passed in are otherwise not looked at.
  SamplingResult result = update(tokens, logits, logProbs);
  if (result.tokens.empty() || result.logProbs.empty())
    throw WhisperError::decodingFailed("Sampling error: the sampler chose no token");
  return {result.tokens.back(), result.logProbs.back()};
}

// The generator is seeded from random_device, so draws at a non-zero temperature differ from run
// to run.
GreedyTokenSampler::GreedyTokenSampler(float temperature, int eotToken, DecodingOptions decodingOptions)
    : temperature_(temperature),
      eotToken_(eotToken),
      decodingOptions_(std::move(decodingOptions)),
      random_(std::random_device{}()) {}

SampledToken GreedyTokenSampler::sampleLogits(const MLMultiArray& logits) {
  const bool temperatureSet = temperature_ != 0.0f;  // NaN counts as set
  // This shortcut needs contiguous float32 data, because the span below reads the array directly.
  // Other layouts go through readLogits and reach the same greedy choice further down.
  if (!temperatureSet && logits.dataType() == MLMultiArrayDataType::float32 && !logits.shape().empty() &&
      logits.strides().back() == 1) {
    // Greedy on the model's own array: the best logit, less the log of the normaliser.
    const std::span<const float> values(logits.data<float>(), static_cast<size_t>(logits.shape().back()));
    const auto best = bestIndex(values);
    // Equals the log-softmax value at the best index, without a copy of the logits: for {1, 3} the
    // normaliser is about 3.127, giving about -0.127. NaN stands for "no best index", so the next
    // check covers that case and a non-finite normaliser alike.
    const float logProb = best ? values[*best] - ops::logSumExp(values) : std::nanf("");
    if (!std::isfinite(logProb)) failSampling("the logits hold no usable distribution (all -inf or NaN)");
    return {static_cast<int>(*best), logProb};
  }
  readLogits(logits, scaled_);
  if (temperatureSet) {
    // Temperatures below 1 widen the gaps and sharpen the distribution: 0.5 turns {1, 3} into {2,
    // 6}, while 2 turns it into {0.5, 1.5}.
    const float scale = 1.0f / temperature_;
    for (float& value : scaled_) value *= scale;
  }
  // Log-probabilities of the whole (scaled) distribution, in place.
  ops::logSoftmax(scaled_, scaled_);
  const auto best = bestIndex(scaled_);
  if (!best) failSampling("the logits hold no usable distribution (all -inf or NaN)");
  // Greedy choice for logits that were not contiguous float32.
  if (!temperatureSet) return {static_cast<int>(*best), scaled_[*best]};

  const int64_t topK = decodingOptions_.topK;
  if (topK < 1) failSampling("topK must be at least 1, got " + std::to_string(topK));
  // Clamped to the number of logits, so a large topK simply means drawing from the whole
  // distribution.
  const size_t k = static_cast<size_t>(std::min<int64_t>(topK, static_cast<int64_t>(scaled_.size())));
  topValues_.resize(k);
  topIds_.resize(k);
  // Only the first `found` entries are used from here on; the buffers are reused, so entries
  // beyond them may be left over from an earlier step.
  const size_t found = ops::topK(scaled_, k, topValues_, topIds_);
  // Probabilities of the candidates, then a draw over their total.
  ops::exp(std::span<const float>(topValues_.data(), found), std::span<float>(topValues_.data(), found));
  const float total = ops::sum(std::span<const float>(topValues_.data(), found));
  // The negated comparison also catches a NaN total.
  if (!(total > 0.0f) || !std::isfinite(total)) failSampling("the top-k probabilities have no valid sum");
  // Drawing up to the total instead of 1 renormalises the candidates without dividing. With
  // probabilities 0.5, 0.3 and 0.1 the total is 0.9; a draw of 0.6 passes 0.5 and stops at 0.8,
  // choosing index 1, which has a chance of one third.
  const float draw = std::uniform_real_distribution<float>(0.0f, total)(random_);
  // Stays at the first candidate if rounding keeps the running sum from exceeding the draw.
  size_t chosen = 0;
  float running = 0.0f;
  for (size_t i = 0; i < found; ++i) {
    running += topValues_[i];
    // Strictly greater, so a candidate with probability zero is not chosen even when the draw is
    // 0.
    if (running > draw) {
      chosen = i;
      break;
    }
  }
  const int token = topIds_[chosen];
  // The log-probability comes from the full temperature-scaled distribution, not from the
  // renormalised top-k set.
  return {token, scaled_[static_cast<size_t>(token)]};
}

SampledToken GreedyTokenSampler::sample(const std::vector<int>&, const MLMultiArray& logits,
                                        const std::vector<float>&) {
  // Choosing a token needs no history, so this skips the list copies that update makes.
  return sampleLogits(logits);
}

SamplingResult GreedyTokenSampler::update(const std::vector<int>& tokens, const MLMultiArray& logits,
                                          const std::vector<float>& logProbs) {
  const SampledToken next = sampleLogits(logits);
  // The end token is appended like any other, with the completed flag set beside it.
  SamplingResult result{tokens, logProbs, next.token == eotToken_};
  result.tokens.push_back(next.token);
  result.logProbs.push_back(next.logProb);
  return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) {
  SamplingResult result{tokens, logProbs, true};
  // With end token 9, {5, 7} becomes {5, 7, 9}, while {5, 9} stays as it is. The added
  // log-probability of 0 means probability 1: it keeps both lists the same length and leaves their
  // sum unchanged.
  if (tokens.empty() || tokens.back() != eotToken_) {
    result.tokens.push_back(eotToken_);
    result.logProbs.push_back(0.0f);
  }
  return result;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(int beamSize, int eotToken, float patience)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience) {
  // Computed in double and cut towards zero: beam size 3 with patience 0.5 gives 1.5, hence 1.
  const double candidates = std::trunc(static_cast<double>(beamSize) * static_cast<double>(patience));
  // The negated test rejects NaN as well as values below 1, and the upper bound must hold before
  // the cast, since converting an out-of-range double to int is undefined.
  if (!(candidates >= 1.0) || candidates > std::numeric_limits<int>::max())
    throw std::invalid_argument("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                std::to_string(patience));
  maxCandidates_ = static_cast<int>(candidates);
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<int>&, const MLMultiArray&, const std::vector<float>&) {
  throw std::logic_error("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<int>&, const std::vector<float>&) {
  throw std::logic_error("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace veltran
