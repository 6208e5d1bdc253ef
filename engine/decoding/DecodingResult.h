#pragma once
// What decoding one window yields: the decoded tokens and text with their quality figures, the last
// step's key-value cache slices and the fallback verdict the transcribe task acts on. Plain values; the
// cache arrays are shared, never copied, between the records that hold them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine-support/runtime/MLMultiArray.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/results/TranscriptionTimings.h"

namespace veltran {

// Key-value cache slices of one decoder step, or of the context-prefill model (then without alignment
// weights). A null pointer means absent.
struct DecodingCache {
  std::shared_ptr<quorvane::MLMultiArray> keyCache;
  std::shared_ptr<quorvane::MLMultiArray> valueCache;
  std::shared_ptr<quorvane::MLMultiArray> alignmentWeights;
};

// The verdict on one decoding attempt.
struct DecodingFallback {
  bool needsFallback = false;
  std::string fallbackReason;

  // The first test that holds decides, in this order: the first token's log-probability too low
  // (fallback, "firstTokenLogProbThreshold"); no-speech probability above noSpeechThreshold (no
  // fallback, "silence"); compression ratio above compressionRatioThreshold (fallback,
  // "compressionRatioThreshold"); average log-probability below logProbThreshold (fallback,
  // "logProbThreshold"). Otherwise no verdict. Absent thresholds skip their test; comparisons are
  // strict, so a not-a-number figure never holds.
  static std::optional<DecodingFallback> make(const DecodingOptions& options, bool isFirstTokenLogProbTooLow,
                                               float noSpeechProb, float compressionRatio, float avgLogProb);

  bool operator==(const DecodingFallback&) const = default;
};

struct DecodingResult {
  std::string language;
  std::map<std::string, float> languageProbs;
  std::vector<int> tokens;
  // One one-entry map per decoded token: token id → its log-probability.
  std::vector<std::map<int, float>> tokenLogProbs;
  std::string text;
  float avgLogProb = 0;
  float noSpeechProb = 0;
  float temperature = 0;
  float compressionRatio = 0;
  std::optional<DecodingCache> cache;
  std::optional<TranscriptionTimings> timings;
  std::optional<DecodingFallback> fallback;

  // Empty texts and lists, zero figures, no cache, timings or verdict.
  static DecodingResult emptyResults() { return DecodingResult{}; }
};

}  // namespace veltran
