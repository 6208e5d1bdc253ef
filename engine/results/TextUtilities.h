#pragma once
// Stateless operations over token lists and transcription records: the compression ratio behind the
// temperature fallback, segment shifting and formatting, the common prefix and differing suffix of two
// word lists (for confirming streamed words), and the merging of several results into one. All are pure
// functions of their arguments and may run on any thread at once; results are read through their locks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/results/TranscriptionResult.h"

namespace veltran {

namespace TextUtilities {

// Bytes of the token ids (32-bit little-endian) divided by the bytes of their raw DEFLATE form. A
// repetitive list compresses well and so gives a high ratio. Positive infinity (with a debug log line
// "Compression error: …") when compression fails.
float compressionRatio(const std::vector<int>& tokens);
// The same over the UTF-8 bytes of a text. Positive infinity for the empty text, and for a text that is
// not valid UTF-8 (with the debug log line "String encoding error").
float compressionRatio(std::string_view text);

}  // namespace TextUtilities

namespace TranscriptionUtilities {

// One line per segment: its text, or with timestamps "[<start> --> <end>] <text>" (two decimals).
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps);

// The segment moved `seekTime` seconds later: seek grows by trunc(seekTime × 16000) samples, start, end
// and every word time by seekTime. Requires: seekTime is finite.
TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);

// The longest run of leading words whose texts match once lower-cased, with "-" read as a space,
// punctuation removed, spaces collapsed and ends trimmed (canonically equivalent texts match). The
// words are taken from `second`.
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second);
// `second` without its words in the longest common prefix of the two lists.
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second);

// One new result from several on a common timeline (null entries are absent results). Text: the
// confirmed words' texts concatenated when given, else the results' texts joined by " " (an absent
// result adds an empty piece). Segments: in order, the j-th segment of the k-th present result with id
// k + j. Language: the first present result's, "en" without one. Timings: aggregated field by field;
// fullPipeline is the smaller of the summed pipelines and the wall-clock span. seekTime absent.
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

}  // namespace TranscriptionUtilities

// Free forms of the operations above; they only forward.
float compressionRatio(const std::vector<int>& tokens);
float compressionRatio(std::string_view text);
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second);
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second);
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

}  // namespace veltran
