/*
 * Cuts a decoded window into segments at pairs of adjacent timestamp tokens, picks the next seek
 * position, and can then time each word against the audio. For word timing, the segments' tokens
 * are flattened, their attention rows are aligned by dynamic time warping, and path row changes
 * become token times. Words then pass through duration limits, sentence-end truncation and
 * punctuation merging before being dealt back to the segments. That order matters, because
 * truncation recognises sentence marks only while they are still separate words. No state is kept
 * between calls; the last speech time is passed in by the caller.
 */
#include "engine/decoding/SegmentSeeker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>

#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"

namespace veltran {

using quorvane::MLMultiArray;

namespace {

constexpr float kSecondsPerTimeToken = 0.02f;
// Stands in for the last frame in findAlignment when the warping path is empty.
constexpr int kDefaultFrameCount = int(Constants::encoderPositions);
constexpr float kAudioSampleRate = float(Constants::sampleRate);
constexpr std::string_view kSentenceEndMarks[] = {".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};

// The window's tokens at their positions in the decoded sequence.
struct TokenSlice {
  // Half-open range: the token at end belongs to the next slice.
  size_t begin = 0;
  size_t end = 0;
};

// Matches the whole word exactly, so "." counts but " ." and "done." do not.
bool isSentenceEnd(std::string_view text) {
  return std::find(std::begin(kSentenceEndMarks), std::end(kSentenceEndMarks), text) != std::end(kSentenceEndMarks);
}

// Returns a view into the argument, so the caller's text must outlive it. Text that is all
// whitespace gives an empty view, which setContains then finds in every set.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// A punctuation set holds a text when the text occurs in the set's characters.
bool setContains(std::string_view set, std::string_view text) { return set.find(text) != std::string_view::npos; }

bool beginsWithWhitespace(std::string_view text) {
  // The cast is needed because std::isspace is undefined for negative char values, which UTF-8
  // bytes can produce where char is signed.
  return !text.empty() && std::isspace(static_cast<unsigned char>(text.front()));
}

std::vector<int> textTokensOf(std::span<const int> tokens, int specialTokenBegin) {
  std::vector<int> text;
  for (int token : tokens)
    if (token < specialTokenBegin) text.push_back(token);
  return text;
}

// The segment for tokens [slice.begin, slice.end) of the result, without times.
TranscriptionSegment makeSegment(const DecodingResult& result, TokenSlice slice, const DecodingOptions& options,
                                 int64_t id, int64_t seek, const WhisperTokenizer& tokenizer) {
  TranscriptionSegment segment;
  segment.id = id;
  segment.seek = seek;
  segment.tokens.assign(result.tokens.begin() + slice.begin, result.tokens.begin() + slice.end);
  // The log probabilities may be fewer than the tokens, so the copied range is clamped; a slice
  // wholly beyond them leaves the segment's list empty.
  size_t probsEnd = std::min(slice.end, result.tokenLogProbs.size());
  if (slice.begin < probsEnd)
    segment.tokenLogProbs.assign(result.tokenLogProbs.begin() + slice.begin, result.tokenLogProbs.begin() + probsEnd);
  segment.text = options.skipSpecialTokens
                     ? tokenizer.decode(textTokensOf(segment.tokens, tokenizer.specialTokens().specialTokenBegin))
                     : tokenizer.decode(segment.tokens);
  segment.temperature = result.temperature;
  segment.avgLogprob = result.avgLogProb;
  segment.compressionRatio = result.compressionRatio;
  segment.noSpeechProb = result.noSpeechProb;
  return segment;
}

// A window is silent when the no-speech probability exceeds its threshold, unless the average log
// probability is above its own threshold. Without a no-speech threshold nothing is silent; without
// a log probability threshold the no-speech test decides alone.
bool isSilent(const DecodingResult& result, const DecodingOptions& options) {
  if (!options.noSpeechThreshold || !(result.noSpeechProb > *options.noSpeechThreshold)) return false;
  bool confident = options.logProbThreshold && result.avgLogProb > *options.logProbThreshold;
  return !confident;
}

std::string shapeText(const std::vector<int>& shape) {
  std::ostringstream text;
  text << "[";
  for (size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
  text << "]";
  return text.str();
}

// Rows `rows` of the weights (read as rows of their last dimension) copied into a new [rows, columns]
// array of the same element type; rows the weights do not have stay zero.
MLMultiArray selectRows(const MLMultiArray& weights, const std::vector<int>& rows) {
  int columns = weights.shape().back();
  size_t available = columns > 0 ? weights.count() / static_cast<size_t>(columns) : 0;
  MLMultiArray selected({static_cast<int>(rows.size()), columns}, weights.dataType());
  size_t rowBytes = static_cast<size_t>(columns) * quorvane::elementSize(weights.dataType());
  auto* target = static_cast<std::byte*>(selected.dataPointer());
  const auto* source = static_cast<const std::byte*>(weights.dataPointer());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A negative row converts to a huge size_t, so this one test skips it as well as rows past the
    // end.
    if (static_cast<size_t>(rows[i]) >= available) continue;
    std::memcpy(target + i * rowBytes, source + static_cast<size_t>(rows[i]) * rowBytes, rowBytes);
  }
  return selected;
}

}  // namespace

SeekPointAndSegments SegmentSeeker::findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                             const DecodingOptions& options,
                                                             int64_t allSegmentsCount, int64_t currentSeek,
                                                             int64_t segmentSize, int64_t sampleRate, int timeToken,
                                                             int /*specialToken*/, const WhisperTokenizer& tokenizer) {
  // A silent window is stepped over whole and reports nullopt rather than an empty list.
  if (isSilent(decodingResult, options)) return {currentSeek + segmentSize, std::nullopt};

  const std::vector<int>& tokens = decodingResult.tokens;
  const size_t count = tokens.size();
  const float timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
  auto isTimestamp = [&](size_t i) { return tokens[i] >= timeToken; };
  auto timeOf = [&](int token) { return static_cast<float>(token - timeToken) * kSecondsPerTimeToken; };

  // Both endings look at the last three tokens. Text, timestamp, non-timestamp means the speech
  // closed with one timestamp; three non-timestamps mean the text ran on to the end of the window.
  // Fewer than three tokens match neither.
  bool singleTimestampEnding = count >= 3 && !isTimestamp(count - 3) && isTimestamp(count - 2) && !isTimestamp(count - 1);
  bool noTimestampEnding = count >= 3 && !isTimestamp(count - 3) && !isTimestamp(count - 2) && !isTimestamp(count - 1);

  std::vector<size_t> sliceEnds;
  // The cut falls between the two timestamps of a pair: the first closes one slice and the second
  // opens the next. If timeToken were 100, tokens 100 5 150 150 6 200 90 would give a cut at 3,
  // and the single-timestamp ending adds 6, so the slices are [0, 3) and [3, 6), timed 0 to 1 s
  // and 1 to 2 s.
  for (size_t i = 1; i < count; ++i)
    if (isTimestamp(i - 1) && isTimestamp(i)) sliceEnds.push_back(i);

  std::vector<TranscriptionSegment> segments;
  if (sliceEnds.empty()) {
    float duration = static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    // The comparison is strict, so a timestamp of zero does not count as an end time and the
    // segment keeps the full window length.
    auto lastTimestamp = std::find_if(tokens.rbegin(), tokens.rend(), [&](int token) { return token > timeToken; });
    if (lastTimestamp != tokens.rend()) duration = timeOf(*lastTimestamp);
    auto segment = makeSegment(decodingResult, {0, count}, options, allSegmentsCount, currentSeek, tokenizer);
    segment.start = timeOffset;
    segment.end = timeOffset + duration;
    segments.push_back(std::move(segment));
    // With no pair to resume from, the seek passes the whole window even when the last timestamp
    // lies earlier.
    return {currentSeek + segmentSize, std::move(segments)};
  }

  if (singleTimestampEnding) sliceEnds.push_back(count - 1);  // just past the final timestamp at count - 2
  else if (noTimestampEnding) sliceEnds.push_back(count);

  size_t sliceStart = 0;
  for (size_t sliceEnd : sliceEnds) {
    auto first = std::find_if(tokens.begin() + sliceStart, tokens.begin() + sliceEnd,
                              [&](int token) { return token >= timeToken; });
    auto last = std::find_if(std::make_reverse_iterator(tokens.begin() + sliceEnd),
                             std::make_reverse_iterator(tokens.begin() + sliceStart),
                             [&](int token) { return token >= timeToken; });
    if (first != tokens.begin() + sliceEnd) {
      // Ids continue from the caller's count by the segments already made here, so they stay
      // consecutive within the window.
      auto segment = makeSegment(decodingResult, {sliceStart, sliceEnd}, options,
                                 allSegmentsCount + static_cast<int64_t>(segments.size()), currentSeek, tokenizer);
      segment.start = timeOffset + timeOf(*first);
      segment.end = timeOffset + timeOf(*last);
      segments.push_back(std::move(segment));
    }
    sliceStart = sliceEnd;
  }

  if (noTimestampEnding) return {currentSeek + segmentSize, std::move(segments)};
  size_t lastSliceEnd = sliceEnds.back();
  // After a single closing timestamp the next window starts at that timestamp. Otherwise it starts
  // at the second timestamp of the last pair, and tokens after that pair are left out of the
  // segments, since their audio lies in the next window. In the example above, token 200 is 100
  // steps of 320 samples at 16 kHz, an advance of 32000.
  int seekToken = tokens[singleTimestampEnding ? lastSliceEnd - 1 : lastSliceEnd];
  // Samples per time token first, so that a whole number of tokens maps to a whole number of samples.
  float samplesPerTimeToken = kSecondsPerTimeToken * static_cast<float>(sampleRate);
  auto advance = static_cast<int64_t>(static_cast<float>(seekToken - timeToken) * samplesPerTimeToken);
  return {currentSeek + advance, std::move(segments)};
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const MLMultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, int64_t seek, int64_t /*segmentSize*/, std::string_view prependPunctuations,
    std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& /*options*/,
    const TranscriptionTimings& /*timings*/) {
  std::vector<int> wordTokenIds;
  std::vector<int> keptRows;
  std::vector<float> tokenLogProbs;
  // The position runs on across segments, so row n of the weights must belong to the n-th token of
  // all segments together. The contiguous slices cut by findSeekPointAndSegments, which start at
  // token 0, keep that order. Special and timestamp tokens are included because they have rows
  // too.
  int position = 0;
  for (const auto& segment : segments) {
    for (size_t i = 0; i < segment.tokens.size(); ++i, ++position) {
      int token = segment.tokens[i];
      wordTokenIds.push_back(token);
      keptRows.push_back(position);
      if (i < segment.tokenLogProbs.size()) {
        auto entry = segment.tokenLogProbs[i].find(token);
        if (entry != segment.tokenLogProbs[i].end()) tokenLogProbs.push_back(entry->second);
      }
    }
  }

  // Must come before selectRows, which reads the last dimension of the shape.
  if (alignmentWeights.shape().empty()) throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
  MLMultiArray rows = selectRows(alignmentWeights, keptRows);
  quorvane::Logging::debug("Alignment weights shape: " + shapeText(rows.shape()));

  auto alignment = findAlignment(wordTokenIds, rows, tokenLogProbs, tokenizer);
  // The limits come from the untruncated durations, and the same median and maximum are reused
  // when the segments are updated.
  auto constraints = calculateWordDurationConstraints(alignment);
  alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), constraints.max);
  if (!alignment.empty()) alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
  return updateSegmentsWithWordTimings(segments, alignment, seek, lastSpeechTimestamp, constraints.median,
                                       constraints.max, tokenizer);
}

AlignmentPath SegmentSeeker::dynamicTimeWarping(const MLMultiArray& matrix) {
  if (matrix.shape().size() != 2) throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
  const int rows = matrix.shape()[0];
  const int columns = matrix.shape()[1];
  const size_t width = static_cast<size_t>(columns) + 1;
  const size_t cells = (static_cast<size_t>(rows) + 1) * width;

  // The table has one extra row and column as a border. Infinite cost everywhere but the origin
  // forces a path to begin at the first token and first frame, and the border's trace steps lead
  // back to the origin.
  std::vector<double> cost(cells, std::numeric_limits<double>::infinity());
  std::vector<int> trace(cells, -1);
  cost[0] = 0;
  for (int j = 1; j <= columns; ++j) trace[j] = 2;
  for (int i = 1; i <= rows; ++i) trace[i * width] = 1;

  for (int i = 1; i <= rows; ++i) {
    const size_t row = i * width;
    const size_t above = row - width;
    for (int j = 1; j <= columns; ++j) {
      // Subtracting the weight makes strong attention cheap. For weights {1, 0}, {0, 1} the last
      // cell ties at -2 in all three directions and steps left, so the path has text indices 0, 1,
      // 1 and time indices 0, 0, 1.
      double weight = matrix.valueAt(static_cast<size_t>(i - 1) * columns + (j - 1));
      double c0 = cost[above + j - 1] - weight;
      double c1 = cost[above + j] - weight;
      double c2 = cost[row + j - 1] - weight;
      // Strict comparisons: any tie for the smallest goes to the step along the frames.
      if (c0 < c1 && c0 < c2) {
        cost[row + j] = c0;
        trace[row + j] = 0;
      } else if (c1 < c0 && c1 < c2) {
        cost[row + j] = c1;
        trace[row + j] = 1;
      } else {
        cost[row + j] = c2;
        trace[row + j] = 2;
      }
    }
  }
  return backtrace(trace, rows, columns);
}

AlignmentPath SegmentSeeker::backtrace(const std::vector<int>& trace, int rows, int columns) {
  AlignmentPath path;
  const size_t width = static_cast<size_t>(columns) + 1;
  int i = rows;
  int j = columns;
  while (i > 0 || j > 0) {
    // Table cells are one ahead of matrix indices because of the border, so a cell on the border
    // itself yields -1, as happens for a matrix without rows.
    path.textIndices.push_back(i - 1);
    path.timeIndices.push_back(j - 1);
    size_t cell = static_cast<size_t>(i) * width + static_cast<size_t>(j);
    // Guards against a trace shorter than the given dimensions, which a direct caller could pass;
    // the walk then stops with the path found so far.
    int step = cell < trace.size() ? trace[cell] : -1;
    if (step == 0) {
      --i;
      --j;
    } else if (step == 1) {
      --i;
    } else if (step == 2) {
      --j;
    } else {
      break;  // not a table the warping fills
    }
  }
  std::reverse(path.textIndices.begin(), path.textIndices.end());
  std::reverse(path.timeIndices.begin(), path.timeIndices.end());
  return path;
}

std::vector<WordTiming> SegmentSeeker::findAlignment(std::span<const int> wordTokenIds,
                                                     const MLMultiArray& alignmentWeights,
                                                     std::span<const float> tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer) {
  AlignmentPath path = dynamicTimeWarping(alignmentWeights);
  WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
  if (split.words.size() < 2) return {};

  // Entry p of both lists belongs to token row p. Each row change on the path ends one token and
  // starts the next at the same time, and the end pushed after the loop closes the last token.
  // Text indices 0, 0, 1, 1 with time indices 0, 1, 2, 3 give starts 0 and 0.04 and ends 0.04 and
  // 0.06.
  std::vector<float> startTimes{0.0f};
  std::vector<float> endTimes;
  for (size_t k = 1; k < path.textIndices.size(); ++k) {
    if (path.textIndices[k] == path.textIndices[k - 1]) continue;
    float time = static_cast<float>(path.timeIndices[k]) * kSecondsPerTimeToken;
    startTimes.push_back(time);
    endTimes.push_back(time);
  }
  int lastFrame = path.timeIndices.empty() ? kDefaultFrameCount : path.timeIndices.back();
  endTimes.push_back(static_cast<float>(lastFrame) * kSecondsPerTimeToken);

  std::vector<WordTiming> words;
  size_t position = 0;
  for (size_t w = 0; w < split.words.size(); ++w) {
    const auto& tokens = split.wordTokens[w];
    if (tokens.empty()) continue;
    size_t lastPosition = position + tokens.size() - 1;
    if (lastPosition >= endTimes.size()) break;  // the path covers fewer tokens than the words hold
    double logProbSum = 0;
    size_t logProbCount = 0;
    for (size_t p = position; p <= lastPosition && p < tokenLogProbs.size(); ++p, ++logProbCount)
      logProbSum += tokenLogProbs[p];
    // A word with no log probabilities gets a mean of 0 and so a probability of 1. Log
    // probabilities of -0.1 and -0.3 give exp(-0.2), about 0.82.
    double meanLogProb = logProbCount > 0 ? logProbSum / static_cast<double>(logProbCount) : 0.0;
    words.push_back({split.words[w], tokens, startTimes[position], endTimes[lastPosition],
                     static_cast<float>(std::exp(meanLogProb))});
    position = lastPosition + 1;
  }
  return words;
}

WordDurationConstraints SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) {
  constexpr float kMedianCap = 0.7f;
  std::vector<float> durations;
  for (const auto& word : alignment)
    if (word.duration() > 0) durations.push_back(word.duration());
  std::sort(durations.begin(), durations.end());
  // For an even count this takes the upper of the two middle values: 0.2, 0.3, 0.4, 0.6 gives 0.4
  // and a maximum of 0.8. The cap keeps the maximum at 1.4 s or less, and no positive duration
  // gives zero for both.
  float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
  median = std::min(median, kMedianCap);
  return {median, 2 * median};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                             float maxDuration) {
  // Starts at the second word because each step may look at the one before, so the first word is
  // never shortened. With a maximum of 0.8, a "." from 3.0 to 5.0 ends at 3.8, and a word after it
  // from 4.0 to 6.0 starts at 5.2.
  for (size_t i = 1; i < alignment.size(); ++i) {
    WordTiming& word = alignment[i];
    if (!(word.duration() > maxDuration)) continue;
    if (isSentenceEnd(word.word)) word.end = word.start + maxDuration;
    else if (isSentenceEnd(alignment[i - 1].word)) word.start = word.end - maxDuration;
  }
  return alignment;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         std::string_view prepended, std::string_view appended) {
  if (alignment.empty()) return {};

  // Prepended marks (with their leading space) move onto the following word, which keeps its timing.
  // A run of such marks collects into one prefix.
  std::vector<WordTiming> prefixed;
  if (!setContains(prepended, trimmed(alignment[0].word))) prefixed.push_back(alignment[0]);
  for (size_t i = 1; i < alignment.size(); ++i) {
    const WordTiming& previous = alignment[i - 1];
    const WordTiming& word = alignment[i];
    // The leading space separates an opening mark from a closing one that uses the same character.
    // The test reads the original list, not the merged output, so a run keeps chaining: " (", " ["
    // and "Hi" become " ( [Hi".
    bool previousIsPrefix = beginsWithWhitespace(previous.word) && setContains(prepended, trimmed(previous.word));
    if (!previousIsPrefix) {
      prefixed.push_back(word);
      continue;
    }
    // The first word was left out above; a later one sits at the end of the output, perhaps already prefixed.
    bool prefixIsOutput = i > 1;
    const WordTiming& prefix = prefixIsOutput ? prefixed.back() : previous;
    WordTiming merged{prefix.word + word.word, prefix.tokens, word.start, word.end, word.probability};
    merged.tokens.insert(merged.tokens.end(), word.tokens.begin(), word.tokens.end());
    if (prefixIsOutput) prefixed.back() = std::move(merged);
    else prefixed.push_back(std::move(merged));
  }
  if (prefixed.empty()) return {};

  // Appended marks join the preceding word, which keeps its timing; a run of marks joins the same word.
  std::vector<WordTiming> merged{prefixed[0]};
  for (size_t i = 1; i < prefixed.size(); ++i) {
    // Taken afresh on each pass, since push_back may move the elements and invalidate the
    // reference.
    WordTiming& host = merged.back();
    const WordTiming& word = prefixed[i];
    bool attaches = !host.word.ends_with(' ') && setContains(appended, trimmed(word.word));
    if (!attaches) {
      merged.push_back(word);
      continue;
    }
    host.word += word.word;
    host.tokens.insert(host.tokens.end(), word.tokens.begin(), word.tokens.end());
  }

  std::erase_if(merged, [&](const WordTiming& word) {
    return word.word.empty() || setContains(appended, word.word) || setContains(prepended, word.word);
  });
  return merged;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& mergedAlignment, int64_t seek,
    float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
    const WhisperTokenizer& tokenizer) {
  const float median = constrainedMedianDuration;
  const float timeOffset = static_cast<float>(seek) / kAudioSampleRate;
  const int specialTokenBegin = tokenizer.specialTokens().specialTokenBegin;
  float lastSpeech = lastSpeechTimestamp;
  size_t wordIndex = 0;

  for (size_t s = 0; s < segments.size(); ++s) {
    TranscriptionSegment& segment = segments[s];
    size_t textTokenCount = textTokensOf(segment.tokens, specialTokenBegin).size();
    size_t saved = 0;
    std::vector<WordTiming> words;
    // Words are consumed in order, and wordIndex carries over to the next segment. A word whose
    // tokens cross a segment boundary goes entirely to the segment that reaches it first.
    while (saved < textTokenCount && wordIndex < mergedAlignment.size()) {
      const WordTiming& entry = mergedAlignment[wordIndex++];
      std::vector<int> textTokens = textTokensOf(entry.tokens, specialTokenBegin);
      // Words made only of special tokens, such as timestamps, are consumed without output and do
      // not count towards the segment's text tokens.
      if (textTokens.empty()) continue;
      std::string text = textTokens.size() != entry.tokens.size() ? tokenizer.decode(textTokens) : entry.word;
      float start = quorvane::rounded(entry.start + timeOffset, 2);
      float end = quorvane::rounded(entry.end + timeOffset, 2);
      // A word shorter than a quarter of the median is extended backwards into the gap before it,
      // by at most half the median. With a median of 0.4, a word from 2.00 to 2.05 after one
      // ending at 1.50 starts at 1.80. The very first word has no predecessor and stays as it is.
      if (end - start < median * 0.25f) {
        std::optional<float> previousEnd;
        if (!words.empty()) previousEnd = words.back().end;
        else if (s > 0) previousEnd = segments[s - 1].end;
        if (previousEnd && *previousEnd < start)
          start = quorvane::rounded(start - std::min(start - *previousEnd, median * 0.5f), 2);
      }
      saved += textTokens.size();
      words.push_back({std::move(text), std::move(textTokens), start, end, quorvane::rounded(entry.probability, 2)});
    }

    if (!words.empty()) {
      WordTiming& first = words.front();
      float sinceSpeech = first.end - lastSpeech;
      float firstLength = first.end - first.start;
      if (words.size() == 1) {
        if (sinceSpeech > median * 4 && firstLength > maxDuration)
          first.start = std::max(lastSpeech, first.end - maxDuration);
      } else {
        WordTiming& second = words[1];
        // After a pause of more than four medians, an over-long first word or pair has probably
        // absorbed the silence, so its start is pulled late. With a maximum of 1.0 and last speech
        // at 0, words at 1.0–4.0 and 4.0–6.0 get the boundary 5.0, and the first then starts at
        // 4.0.
        if (sinceSpeech > median * 4 && (firstLength > maxDuration || second.end - first.start > 2 * maxDuration)) {
          if (second.end - second.start > maxDuration) {
            float boundary = std::max(second.end * 0.5f, second.end - maxDuration);
            first.end = boundary;
            second.start = boundary;
          }
          first.start = std::max(lastSpeech, first.end - maxDuration);
        }
      }

      // The segment adopts the word's start when the word ends before the segment or starts at
      // most 0.5 s ahead of it. Otherwise the word gives way but keeps at least the median length:
      // for a segment start of 10.0 and a median of 0.4, a word from 9.0 to 10.2 starts at 9.8.
      if (first.end <= segment.start || segment.start - 0.5f <= first.start) segment.start = first.start;
      else first.start = std::max(0.0f, std::min(first.end - median, segment.start));

      // With a single word this is the same object as first, so it sees the start adjusted above.
      // The end is settled by the mirrored rule.
      WordTiming& last = words.back();
      if (segment.end <= last.start || last.end <= segment.end + 0.5f) segment.end = last.end;
      else last.end = std::max(last.start + median, segment.end);
      // The next segment measures its pause from this adjusted end. A segment that received no
      // words leaves both its own times and the last speech time unchanged.
      lastSpeech = segment.end;
    }
    segment.words = std::move(words);
  }
  return segments;
}

}  // namespace veltran
