#pragma once
// The logits filters rule tokens out before sampling by writing negative infinity into the decoder's
// logits (a float32 multi-array of shape [1, 1, V]) in place. Each filter fixes its fields and index
// lists at construction and keeps no state between steps, so one filter may serve concurrent loops.

#include <cstddef>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine-support/runtime/MLMultiArray.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran {

class LogitsFiltering {
 public:
  virtual ~LogitsFiltering() = default;
  // Filters `logits` in place for the token list (initial prompt + tokens sampled so far); returns it.
  virtual quorvane::MLMultiArray& filterLogits(quorvane::MLMultiArray& logits, const std::vector<int>& tokens) = 0;
};

// Never emit these tokens.
class SuppressTokensFilter : public LogitsFiltering {
 public:
  explicit SuppressTokensFilter(std::vector<int> suppressTokens);
  quorvane::MLMultiArray& filterLogits(quorvane::MLMultiArray& logits, const std::vector<int>& tokens) override;
  const std::vector<int>& suppressTokens() const { return suppressTokens_; }

 private:
  std::vector<int> suppressTokens_;
};

// No blank or end of text as the first sampled token: acts when the list's length equals sampleBegin.
class SuppressBlankFilter : public LogitsFiltering {
 public:
  SuppressBlankFilter(const SpecialTokens& specialTokens, int sampleBegin);
  quorvane::MLMultiArray& filterLogits(quorvane::MLMultiArray& logits, const std::vector<int>& tokens) override;
  int sampleBegin() const { return sampleBegin_; }

 private:
  SpecialTokens specialTokens_;
  int sampleBegin_;
  std::vector<int> suppressTokens_;  // whitespace and end of text
};

// Keeps timestamp tokens paired and increasing, and forces a timestamp when timestamps together are
// more likely than any text token.
class TimestampRulesFilter : public LogitsFiltering {
 public:
  TimestampRulesFilter(const SpecialTokens& specialTokens, int sampleBegin, bool isModelMultilingual);
  quorvane::MLMultiArray& filterLogits(quorvane::MLMultiArray& logits, const std::vector<int>& tokens) override;

  // Where the sampled part of the list starts; nothing for a multilingual list without a task token in
  // the three positions from its first start-of-transcript (from its start when it has none).
  std::optional<int> sampleBegin(const std::vector<int>& tokens) const;
  // True when the total probability of the timestamp tokens exceeds that of the most likely other token.
  // A logits array that is not float32 [1, 1, V] with V > timeTokenBegin never fires the rule.
  static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const quorvane::MLMultiArray& logits,
                                                                 int timeTokenBegin);

 private:
  SpecialTokens specialTokens_;
  int sampleBegin_;
  bool isModelMultilingual_;
};

// Only language tokens remain (language detection).
class LanguageLogitsFilter : public LogitsFiltering {
 public:
  LanguageLogitsFilter(std::unordered_set<int> allLanguageTokens, int logitsDim, int sampleBegin);
  quorvane::MLMultiArray& filterLogits(quorvane::MLMultiArray& logits, const std::vector<int>& tokens) override;

  // Every id in [0, logitsDim) that is not a language token, ascending.
  static std::vector<int> getNonLanguageTokenIndexes(int logitsDim, const std::unordered_set<int>& allLanguageTokens);

 private:
  std::unordered_set<int> allLanguageTokens_;
  int logitsDim_;
  int sampleBegin_;
  std::vector<int> nonLanguageTokenIndexes_;
};

// Writes -inf at the listed ids of a float32 logits array; ids outside the array are skipped.
void suppressIds(quorvane::MLMultiArray& logits, const std::vector<int>& ids);
// Writes -inf at the ids [begin, end), clamped to the array.
void suppressRange(quorvane::MLMultiArray& logits, int begin, int end);

}  // namespace veltran
