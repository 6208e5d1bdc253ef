#pragma once
// The segment seeker turns one decoded window into transcription segments, cut at the window's
// timestamp tokens, and tells the transcribe task where the next window starts. With word timestamps on
// it also aligns the window's text tokens with the audio frames (dynamic time warping over the decoder's
// cross-attention weights), groups them into words, merges punctuation and bounds word durations.
// SegmentSeeking is the interface the engine uses; SegmentSeeker is stateless, so one instance may serve
// any number of concurrent tasks.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine-support/runtime/MLMultiArray.h"
#include "engine/common/Constants.h"
#include "engine/common/WhisperError.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/decoding/DecodingResult.h"
#include "engine/results/TranscriptionResult.h"
#include "engine/results/TranscriptionTimings.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran {

// Where the next window starts (a sample index) and the window's segments; no segments when the window
// was skipped as silent.
struct SeekPointAndSegments {
  int64_t seek = 0;
  std::optional<std::vector<TranscriptionSegment>> segments;
};

class SegmentSeeking {
 public:
  virtual ~SegmentSeeking() = default;

  // The segments of one window and the next seek. currentSeek and segmentSize are in samples;
  // allSegmentsCount numbers the new segments; specialToken is unused.
  virtual SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                        const DecodingOptions& options, int64_t allSegmentsCount,
                                                        int64_t currentSeek, int64_t segmentSize, int64_t sampleRate,
                                                        int timeToken, int specialToken,
                                                        const WhisperTokenizer& tokenizer) = 0;

  // The segments with word timings, aligned through alignmentWeights (one row per decoded position,
  // one column per 0.02 s encoder frame). lastSpeechTimestamp is in seconds from the start of the audio.
  // segmentSize, options and timings are unused. Throws WhisperError segmentingFailed for an empty or
  // non-matrix weights shape.
  virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const quorvane::MLMultiArray& alignmentWeights,
      const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
      std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
      const TranscriptionTimings& timings) = 0;
};

// The warping path through a token × frame matrix, as parallel lists of row and column indices.
struct AlignmentPath {
  std::vector<int> textIndices;
  std::vector<int> timeIndices;
};

struct WordDurationConstraints {
  float median = 0;
  float max = 0;
};

class SegmentSeeker : public SegmentSeeking {
 public:
  SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                                                int64_t allSegmentsCount, int64_t currentSeek, int64_t segmentSize,
                                                int64_t sampleRate, int timeToken, int specialToken,
                                                const WhisperTokenizer& tokenizer) override;

  std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const quorvane::MLMultiArray& alignmentWeights,
      const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
      std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
      const TranscriptionTimings& timings) override;

  // The lowest-cost monotonic path through the negated weights of a [tokens, frames] matrix; ties go to
  // the step along the frames. Throws WhisperError segmentingFailed ("Invalid alignment matrix shape")
  // unless the matrix has exactly two dimensions.
  static AlignmentPath dynamicTimeWarping(const quorvane::MLMultiArray& matrix);
  // Walks a trace table of (rows × columns) steps (0 diagonal, 1 up, 2 left) from the far corner back
  // to the origin.
  static AlignmentPath backtrace(const std::vector<int>& trace, int rows, int columns);

  // Word timings (window-relative seconds) of the tokens, one matrix row per token. Fewer than two words
  // give none. tokenLogProbs give each word's probability as the exponential of its tokens' mean.
  static std::vector<WordTiming> findAlignment(std::span<const int> wordTokenIds,
                                               const quorvane::MLMultiArray& alignmentWeights,
                                               std::span<const float> tokenLogProbs,
                                               const WhisperTokenizer& tokenizer);
  // The median positive word duration (capped at 0.7 s) and twice that as the longest plausible word.
  static WordDurationConstraints calculateWordDurationConstraints(const std::vector<WordTiming>& alignment);
  // Shortens over-long words next to a sentence end: a long sentence-end mark ends maxDuration after its
  // start; a long word after one starts maxDuration before its end.
  static std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                       float maxDuration);
  // Attaches prepended punctuation (with a leading space) to the following word and appended punctuation
  // to the preceding word, then drops words that are empty or punctuation alone.
  static std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                   std::string_view prepended, std::string_view appended);
  // Distributes the words over the segments by text-token count, moves them onto the audio timeline
  // (seek in samples) and pulls word and segment bounds towards each other.
  static std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
      std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& mergedAlignment, int64_t seek,
      float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
      const WhisperTokenizer& tokenizer);
};

}  // namespace veltran
