#pragma once
// A text decoder whose "model" is a script: each prediction returns logits that favour the next token of
// a programmed list (or logits a test writes itself), with cache slices holding the step's position.
// Used to drive the decoding loop, filters and samplers without a real model. Not thread-safe.

#include <functional>
#include <string>
#include <vector>

#include "engine/decoding/TextDecoder.h"
#include "engine/text/WhisperTokenizer.h"

namespace testsupport {

// A 60-token vocabulary: text ids 0…39, end of text 40, start of transcript 41, languages 42 "<|en|>",
// 43 "<|de|>" and 49 "<|zz|>" (not a supported code), translate 44, transcribe 45, start of previous 46,
// no speech 47, no timestamps 48, timestamps 50…59 ("<|0.00|>", "<|0.02|>", …). Text id n reads " wn".
class ScriptedTokenizer : public veltran::WhisperTokenizer {
 public:
  static constexpr int kVocabulary = 60;
  ScriptedTokenizer();
  std::vector<int> encode(std::string_view text) const override;
  std::string decode(std::span<const int> tokens) const override;
  std::optional<int> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(int id) const override;
  const veltran::SpecialTokens& specialTokens() const override { return special_; }
  const std::unordered_set<int>& allLanguageTokens() const override { return languages_; }
  veltran::WordTokens splitToWordTokens(std::span<const int>) const override { return {}; }

 private:
  veltran::SpecialTokens special_;
  std::unordered_set<int> languages_;
};

class ScriptedDecoder : public veltran::TextDecoder {
 public:
  // One prediction: the token fed and its position.
  struct Call {
    int token;
    int position;
    bool operator==(const Call&) const = default;
  };
  static constexpr int kEmbed = 4, kCacheLength = 16, kWindow = 3;

  ScriptedDecoder();

  // The n-th prediction favours favoured[n] (logit 6, others 0: probability 0.87); past the list, end of text.
  std::vector<int> favoured;
  // When set, writes the logits of call n instead (all V values, starting at 0).
  std::function<void(int call, std::vector<float>& logits)> writeLogits;
  bool returnsCacheSlices = true;
  bool returnsLogits = true;
  bool returnsAlignment = true;
  // Runs before each prediction (a test may wait here).
  std::function<void(int call)> beforePrediction;
  std::vector<Call> calls;

  std::optional<int> logitsSize() const override { return ScriptedTokenizer::kVocabulary; }
  std::optional<int> kvCacheEmbedDim() const override { return kEmbed; }
  std::optional<int> kvCacheMaxSequenceLength() const override { return kCacheLength; }
  std::optional<int> windowSize() const override { return kWindow; }
  std::optional<int> embedSize() const override { return 2; }

  std::optional<veltran::TextDecoderMLMultiArrayOutputType> predictLogits(
      const veltran::TextDecoderMLMultiArrayInputType& inputs, std::stop_token stop = {}) override;
  // Three pre-filled positions, slice values 100 + position, when a prefill component is set.
  std::optional<veltran::DecodingCache> prefillKVCache(std::shared_ptr<quorvane::MLMultiArray> withTask,
                                                       std::shared_ptr<quorvane::MLMultiArray> andLanguage,
                                                       std::stop_token stop = {}) override;
  int lastPrefillTask = -1, lastPrefillLanguage = -1;
};

// An encoder output the scripted decoder accepts.
veltran::AudioEncoderOutputType scriptedEncoderOutput();

}  // namespace testsupport
