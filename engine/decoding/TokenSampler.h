#pragma once
// Token samplers choose the next token from the filtered logits (float32, [1, 1, V]) and keep the growing
// token and log-probability lists. A sampler is used by one decoding loop at a time; it keeps reusable
// scratch buffers, so it is not safe to share between concurrent loops.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "engine-support/runtime/MLMultiArray.h"
#include "engine/decoding/DecodingOptions.h"

namespace veltran {

struct SamplingResult {
  std::vector<int> tokens;
  std::vector<float> logProbs;
  bool completed = false;
};

// One chosen token with its log-probability.
struct SampledToken {
  int token = 0;
  float logProb = 0;
};

class TokenSampling {
 public:
  virtual ~TokenSampling() = default;
  // The lists extended by the chosen token; completed when it is the end of text.
  virtual SamplingResult update(const std::vector<int>& tokens, const quorvane::MLMultiArray& logits,
                                const std::vector<float>& logProbs) = 0;
  // Closes the sequence with the end-of-text token.
  virtual SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) = 0;
  // The token update() would append, without building the lists; the decoding loop calls this once per
  // step. Samplers that can choose without copying the lists override it.
  virtual SampledToken sample(const std::vector<int>& tokens, const quorvane::MLMultiArray& logits,
                              const std::vector<float>& logProbs);
  // The end-of-text id that completes a sequence.
  virtual int eotToken() const = 0;
};

// Greedy at temperature 0; otherwise draws among the topK most likely tokens of the temperature-scaled
// distribution. The log-probability is always taken from the whole scaled distribution. Logits with no
// usable distribution (all -inf or NaN) or a topK below 1 fail with WhisperError decodingFailed.
class GreedyTokenSampler : public TokenSampling {
 public:
  GreedyTokenSampler(float temperature, int eotToken, DecodingOptions decodingOptions);

  SamplingResult update(const std::vector<int>& tokens, const quorvane::MLMultiArray& logits,
                        const std::vector<float>& logProbs) override;
  SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override;
  SampledToken sample(const std::vector<int>& tokens, const quorvane::MLMultiArray& logits,
                      const std::vector<float>& logProbs) override;
  int eotToken() const override { return eotToken_; }
  float temperature() const { return temperature_; }
  const DecodingOptions& decodingOptions() const { return decodingOptions_; }

  // The choice for a logits vector alone.
  SampledToken sampleLogits(const quorvane::MLMultiArray& logits);

 private:
  float temperature_;
  int eotToken_;
  DecodingOptions decodingOptions_;
  std::mt19937 random_;
  std::vector<float> scaled_;  // scratch: the scaled logits, then their log-softmax
  std::vector<float> topValues_;
  std::vector<int32_t> topIds_;
};

// One extension of a live beam of a beam search: the beam it extends (its index in the step's list), the
// token and its log-probability, and the beam's sum of sampled log-probabilities with it.
struct BeamCandidate {
  size_t beam = 0;
  int token = 0;
  float logProb = 0;
  double sum = 0;
};

// A sequence of a beam search that has ended (or is still live when the search stops): every token from
// the start of the prompt, each token's log-probability (0 for the prompt), its ranking score, and the
// live beam it came from in its last step.
struct BeamHypothesis {
  std::vector<int> tokens;
  std::vector<float> logProbs;
  double score = 0;
  size_t beam = 0;
};

// Beam search at temperature 0: the decoding loop steps all live beams at once and hands each one's
// filtered logits to advance(), which picks the next beams and keeps the sequences that end, until
// maxCandidates = beamSize × patience (truncated) of them have ended. Sequences are ranked by the sum of
// their sampled log-probabilities over their length (the sampled tokens, end of text included), or, with
// a length penalty α, over ((5 + length) / 6)^α. One search at a time; reset() starts the next window's.
class BeamSearchTokenSampler : public TokenSampling {
 public:
  // Throws std::invalid_argument ("Invalid beam size … or patience …") when beamSize × patience < 1.
  BeamSearchTokenSampler(int beamSize, int eotToken, float patience = 1,
                         std::optional<float> lengthPenalty = std::nullopt);
  void reset() { finishedSequences_.clear(); }

  // The most probable token of one sequence's logits, the end of text included: the best extension of a
  // single beam. Logits with no usable distribution fail with WhisperError decodingFailed.
  SamplingResult update(const std::vector<int>& tokens, const quorvane::MLMultiArray& logits,
                        const std::vector<float>& logProbs) override;
  // Closes the sequence with the end-of-text token, as the greedy sampler does.
  SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override;
  int eotToken() const override { return eotToken_; }
  int beamSize() const { return beamSize_; }
  float patience() const { return patience_; }
  int maxCandidates() const { return maxCandidates_; }
  std::optional<float> lengthPenalty() const { return lengthPenalty_; }

  // One step of the search. beams[i] and logProbs[i] are live beam i's tokens and their log-probabilities,
  // sums[i] the sum of its sampled ones, logits[i] its filtered logits; sampledLength is how many tokens
  // each beam has sampled so far. Returns the next live beams, best first: the beamSize most probable
  // extensions that do not end the text. An extension ending the text that ranks above the last of them
  // becomes a finished sequence while fewer than maxCandidates have finished. Logits with no usable
  // distribution fail with WhisperError decodingFailed.
  std::vector<BeamCandidate> advance(const std::vector<std::vector<int>>& beams,
                                     const std::vector<std::vector<float>>& logProbs, const std::vector<double>& sums,
                                     const std::vector<const quorvane::MLMultiArray*>& logits, int sampledLength);
  // The most probable extension of the last advance(), the end of text included. Requires: advance() ran.
  const BeamCandidate& topCandidate() const { return candidates_.front(); }
  // Whether maxCandidates sequences have finished: the search is over.
  bool isDone() const { return finishedSequences_.size() >= static_cast<size_t>(maxCandidates_); }
  const std::vector<BeamHypothesis>& finishedSequences() const { return finishedSequences_; }
  // The ranking score of a sequence whose sampled tokens sum to `sum` over `length` tokens.
  double rankingScore(double sum, int length) const;
  // The index of the best of `candidates` by ranking score (the first on ties). Requires: not empty.
  static size_t best(const std::vector<BeamHypothesis>& candidates);

 private:
  int beamSize_;
  int eotToken_;
  float patience_;
  int maxCandidates_;
  std::vector<BeamHypothesis> finishedSequences_;
  std::optional<float> lengthPenalty_;
  std::vector<BeamCandidate> candidates_;  // scratch of advance()
  std::vector<std::pair<int, float>> top_;
  std::vector<float> scratch_;
};

}  // namespace veltran
