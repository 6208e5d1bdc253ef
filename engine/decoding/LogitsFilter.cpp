/*
 * Restricts which token may be sampled next by writing negative infinity over the logits of
 * forbidden ids, which gives them zero probability under softmax. Each filter edits the array in
 * place and returns the same reference, so filters can be chained and their suppressions add up.
 * They use the tokens so far, chiefly their count, to decide whether a rule applies. The timestamp
 * filter also reads the logits back after its own edits, so the order of its steps matters.
 */
#include "engine/decoding/LogitsFilter.h"

#include <algorithm>
#include <limits>
#include <span>

#include "engine-support/base/Logging.h"
#include "engine-support/kernels/TensorOps.h"

namespace veltran {
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The logits as V floats with the stride between consecutive ids; an empty view for anything that is
// not a float32 array.
struct LogitsView {
  float* data = nullptr;
  int count = 0;
  int stride = 1;
};

// A default view has a count of zero, which turns the suppress functions into no-ops for
// unsupported arrays. Only the last dimension is addressed, from the start of the data, so for
// shape {1, 1, V} that is the whole vocabulary.
LogitsView viewOf(MLMultiArray& logits) {
  if (logits.dataType() != MLMultiArrayDataType::float32 || logits.shape().empty()) return {};
  return {logits.data<float>(), logits.shape().back(), logits.strides().back()};
}
}  // namespace

// Ids outside the vocabulary are skipped: with 5 logits, {-1, 3, 9} changes only id 3.
void suppressIds(MLMultiArray& logits, const std::vector<int>& ids) {
  const LogitsView view = viewOf(logits);
  for (int id : ids)
    if (id >= 0 && id < view.count) view.data[static_cast<size_t>(id) * view.stride] = kNegativeInfinity;
}

// Suppresses [begin, end) clamped to the vocabulary, so callers may pass the largest int to mean
// "to the end", and a reversed or empty range does nothing.
void suppressRange(MLMultiArray& logits, int begin, int end) {
  const LogitsView view = viewOf(logits);
  begin = std::max(begin, 0);
  end = std::min(end, view.count);
  for (int id = begin; id < end; ++id) view.data[static_cast<size_t>(id) * view.stride] = kNegativeInfinity;
}

SuppressTokensFilter::SuppressTokensFilter(std::vector<int> suppressTokens) : suppressTokens_(std::move(suppressTokens)) {}

MLMultiArray& SuppressTokensFilter::filterLogits(MLMultiArray& logits, const std::vector<int>&) {
  suppressIds(logits, suppressTokens_);
  return logits;
}

SuppressBlankFilter::SuppressBlankFilter(const SpecialTokens& specialTokens, int sampleBegin)
    : specialTokens_(specialTokens),
      sampleBegin_(sampleBegin),
      suppressTokens_{specialTokens.whitespaceToken, specialTokens.endToken} {}

// Equality, not at least, limits this to the first sampled position; from the next token on, both
// ids are allowed again.
MLMultiArray& SuppressBlankFilter::filterLogits(MLMultiArray& logits, const std::vector<int>& tokens) {
  if (static_cast<int>(tokens.size()) == sampleBegin_) suppressIds(logits, suppressTokens_);
  return logits;
}

TimestampRulesFilter::TimestampRulesFilter(const SpecialTokens& specialTokens, int sampleBegin, bool isModelMultilingual)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin), isModelMultilingual_(isModelMultilingual) {}

// Gives the index after the task token, but never less than sampleBegin_. If start-of-transcript
// is at index 2 and the task token at 4, the result is max(5, sampleBegin_). Without a task token
// in the three positions there is no result, and filterLogits leaves the logits alone.
std::optional<int> TimestampRulesFilter::sampleBegin(const std::vector<int>& tokens) const {
  if (!isModelMultilingual_) return sampleBegin_;
  // The task token follows start-of-transcript and the language; a previous-text prompt comes before
  // start-of-transcript, so the three positions are counted from there.
  const auto start = std::find(tokens.begin(), tokens.end(), specialTokens_.startOfTranscriptToken);
  const size_t first = start == tokens.end() ? 0 : static_cast<size_t>(start - tokens.begin());
  const size_t searched = std::min<size_t>(tokens.size(), first + 3);
  for (size_t i = first; i < searched; ++i)
    if (tokens[i] == specialTokens_.transcribeToken || tokens[i] == specialTokens_.translateToken)
      return std::max(static_cast<int>(i) + 1, sampleBegin_);
  return std::nullopt;
}

MLMultiArray& TimestampRulesFilter::filterLogits(MLMultiArray& logits, const std::vector<int>& tokens) {
  const auto begin = sampleBegin(tokens);
  if (!begin || static_cast<int>(tokens.size()) < *begin) return logits;
  const int timeTokenBegin = specialTokens_.timeTokenBegin;
  suppressRange(logits, specialTokens_.noTimestampsToken, specialTokens_.noTimestampsToken + 1);

  const size_t sb = static_cast<size_t>(std::max(*begin, 0));
  if (tokens.size() > sb) {
    const std::span<const int> sampled(tokens.data() + sb, tokens.size() - sb);
    const bool lastWasTimestamp = sampled.back() >= timeTokenBegin;
    // A lone sampled timestamp counts as a complete pair, so text must follow the opening one.
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= timeTokenBegin;
    if (lastWasTimestamp) {
      // A complete pair must be followed by text; an opened segment must be closed.
      if (penultimateWasTimestamp) suppressRange(logits, timeTokenBegin, std::numeric_limits<int>::max());
      else suppressRange(logits, 0, specialTokens_.endToken);
    }
    // Timestamps never go back, and a new segment has a non-zero length.
    auto lastTimestamp = std::find_if(sampled.rbegin(), sampled.rend(), [&](int t) { return t >= timeTokenBegin; });
    if (lastTimestamp != sampled.rend()) {
      // A closing timestamp may be repeated to open the next segment, so only earlier ones are
      // barred. If timestamps start at id 100, sampled {100, 7, 120} bars 100 to 119, while {100,
      // 7} bars 100 itself.
      const int bound = lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
      suppressRange(logits, timeTokenBegin, bound);
    }
  }

  // Runs last so that ids suppressed above no longer count on either side of the comparison.
  if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, timeTokenBegin))
    suppressRange(logits, 0, timeTokenBegin);
  return logits;
}

// Compares the timestamps' combined probability with the best single other token. Two timestamp
// logits of 1.0 combine to about 1.69 and beat a text logit of 1.5, though neither would alone.
bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MLMultiArray& logits,
                                                                              int timeTokenBegin) {
  // The spans below read consecutive floats, so a stride other than 1 is refused here although the
  // suppress functions accept it.
  if (logits.dataType() != MLMultiArrayDataType::float32 || logits.shape().empty() || logits.strides().back() != 1) {
    quorvane::Logging::error("Cannot create logProb arrays");
    return false;
  }
  const int count = logits.shape().back();
  if (timeTokenBegin <= 0 || timeTokenBegin >= count) return false;
  // Comparing log-probabilities subtracts the same normaliser on both sides, so the raw logits give the
  // same answer without materialising the log-softmax.
  const std::span<const float> values(logits.data<float>(), static_cast<size_t>(count));
  const float timestampLogSumExp = quorvane::ops::logSumExp(values.subspan(static_cast<size_t>(timeTokenBegin)));
  float maxTextLogit = kNegativeInfinity;
  for (int id = 0; id < timeTokenBegin; ++id) maxTextLogit = std::max(maxTextLogit, values[static_cast<size_t>(id)]);
  return timestampLogSumExp > maxTextLogit;
}

// The index list is built from the member because the parameter has already been moved from;
// allLanguageTokens_ must therefore be declared before nonLanguageTokenIndexes_.
LanguageLogitsFilter::LanguageLogitsFilter(std::unordered_set<int> allLanguageTokens, int logitsDim, int sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)),
      logitsDim_(logitsDim),
      sampleBegin_(sampleBegin),
      nonLanguageTokenIndexes_(getNonLanguageTokenIndexes(logitsDim, allLanguageTokens_)) {}

MLMultiArray& LanguageLogitsFilter::filterLogits(MLMultiArray& logits, const std::vector<int>& tokens) {
  if (static_cast<int>(tokens.size()) >= sampleBegin_) suppressIds(logits, nonLanguageTokenIndexes_);
  return logits;
}

// Lists the complement in ascending order: logitsDim 5 with language ids {2, 3} gives 0, 1, 4. A
// negative logitsDim gives an empty list, and the clamp keeps it from becoming a huge reservation.
std::vector<int> LanguageLogitsFilter::getNonLanguageTokenIndexes(int logitsDim,
                                                                  const std::unordered_set<int>& allLanguageTokens) {
  std::vector<int> indexes;
  indexes.reserve(static_cast<size_t>(std::max(logitsDim, 0)));
  for (int id = 0; id < logitsDim; ++id)
    if (!allLanguageTokens.contains(id)) indexes.push_back(id);
  return indexes;
}

}  // namespace veltran
