#pragma once
// Token samplers choose the next token from the filtered logits (float32, [1, 1, V]) and keep the growing
// token and log-probability lists. A sampler is used by one decoding loop at a time; it keeps reusable
// scratch buffers, so it is not safe to share between concurrent loops.

#include <cstdint>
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

// Interface placeholder for beam search; the engine never creates one. update() and finalize() throw
// std::logic_error.
class BeamSearchTokenSampler : public TokenSampling {
 public:
  // Throws std::invalid_argument ("Invalid beam size … or patience …") when beamSize × patience < 1.
  BeamSearchTokenSampler(int beamSize, int eotToken, float patience = 1);
  void reset() { finishedSequences_.clear(); }

  SamplingResult update(const std::vector<int>& tokens, const quorvane::MLMultiArray& logits,
                        const std::vector<float>& logProbs) override;
  SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override;
  int eotToken() const override { return eotToken_; }
  int beamSize() const { return beamSize_; }
  float patience() const { return patience_; }
  int maxCandidates() const { return maxCandidates_; }

 private:
  int beamSize_;
  int eotToken_;
  float patience_;
  int maxCandidates_;
  std::vector<float> finishedSequences_;
};

}  // namespace veltran
