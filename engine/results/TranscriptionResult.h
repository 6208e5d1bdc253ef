#pragma once
// What the engine hands back: the transcription result with its text, segments, language and stage
// timings; segments with their per-token data and optional word timings; the progress record passed to
// the caller while a window decodes; and the transcription state. All are plain values except
// TranscriptionResult, a shared reference object whose five properties each sit behind their own lock:
// single reads and writes are atomic, but a reader may see one property before and another after a
// concurrent update, and an in-place change (modify) is a read followed by a write.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine-support/base/Locks.h"
#include "engine/common/JSONCoding.h"
#include "engine/results/TranscriptionTimings.h"

namespace veltran {

// One word with its timing; times are seconds from the beginning of the audio.
struct WordTiming {
  std::string word;  // as decoded, with its leading space and merged punctuation
  std::vector<int> tokens;
  float start = 0;
  float end = 0;
  float probability = 0;  // mean probability of the word's tokens

  float duration() const { return end - start; }
  bool operator==(const WordTiming&) const = default;
};

// One stretch of decoded text between timestamps.
struct TranscriptionSegment {
  int64_t id = 0;    // number within its result
  int64_t seek = 0;  // sample position (16 000 per second) where the segment's window began
  float start = 0;
  float end = 0;
  std::string text;  // special and timestamp tokens removed
  std::vector<int> tokens;
  std::vector<std::map<int, float>> tokenLogProbs;  // one token id → log-probability map per token
  float temperature = 0;
  float avgLogprob = 0;
  float compressionRatio = 0;
  float noSpeechProb = 0;
  std::optional<std::vector<WordTiming>> words;  // present only when word timestamps were requested

  float duration() const { return end - start; }
  bool operator==(const TranscriptionSegment&) const = default;
};

// True for a segment that shows nothing: no text but white space, and no words (a window's prompt
// tokens alone, once special tokens are left out of the text).
bool showsNothing(const TranscriptionSegment& segment);

// Passed to the caller's progress callback while a window decodes.
struct TranscriptionProgress {
  TranscriptionTimings timings;  // a copy of the run's timings at that moment
  std::string text;              // decoded so far in the current window
  std::vector<int> tokens;       // decoded so far in the current window
  std::optional<float> temperature;
  std::optional<float> avgLogprob;
  std::optional<float> compressionRatio;
  int64_t windowId = 0;  // counted from 0 within the run
};

enum class TranscriptionState { convertingAudio, transcribing, finished };

// "Converting Audio", "Transcribing" or "Finished".
std::string_view description(TranscriptionState state);

class TranscriptionResult {
 public:
  TranscriptionResult() = default;
  TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                      TranscriptionTimings timings, std::optional<float> seekTime = std::nullopt);
  TranscriptionResult(const TranscriptionResult&) = delete;
  TranscriptionResult& operator=(const TranscriptionResult&) = delete;

  quorvane::PropertyLock<std::string> text;
  quorvane::PropertyLock<std::vector<TranscriptionSegment>> segments;
  quorvane::PropertyLock<std::string> language;  // language code
  quorvane::PropertyLock<TranscriptionTimings> timings;
  quorvane::PropertyLock<std::optional<float>> seekTime;  // where the run stopped, seconds

  // Every segment's words in segment order; segments without word timings add nothing.
  std::vector<WordTiming> allWords() const;
  // One debug line per segment: "[Segment <index>] [<start> --> <end>] <text>".
  void logSegments() const;
  // The timing report: 31 lines joined by line breaks (no final one).
  std::string timingReport() const;
  // The timing report as one info-level message.
  void logTimings() const;
};

// The five fields of a TranscriptionResult as a plain value, without locks.
struct TranscriptionResultStruct {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::string language;
  TranscriptionTimings timings;
  std::optional<float> seekTime;

  bool operator==(const TranscriptionResultStruct&) const = default;
};

// JSON forms: keys are the field names in field order; tokenLogProbs maps are objects keyed by the token
// id in decimal. A segment leaves out an absent `words`; a TranscriptionResult writes an absent seekTime
// as null and requires the key; a TranscriptionResultStruct leaves it out. Reading throws
// JSONDecodingError.
void to_json(JSON& json, const WordTiming& word);
void from_json(const JSON& json, WordTiming& word);
void to_json(JSON& json, const TranscriptionSegment& segment);
void from_json(const JSON& json, TranscriptionSegment& segment);
void to_json(JSON& json, const TranscriptionResult& result);
void from_json(const JSON& json, TranscriptionResult& result);
void to_json(JSON& json, const TranscriptionResultStruct& result);
void from_json(const JSON& json, TranscriptionResultStruct& result);

}  // namespace veltran

// Hashes over every field in order; an absent word list hashes differently from an empty one.
template <>
struct std::hash<veltran::WordTiming> {
  size_t operator()(const veltran::WordTiming& word) const noexcept;
};
template <>
struct std::hash<veltran::TranscriptionSegment> {
  size_t operator()(const veltran::TranscriptionSegment& segment) const noexcept;
};
