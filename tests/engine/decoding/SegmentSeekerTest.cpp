/*
 * Checks how a window's decoded tokens become timed segments, and how attention weights then
 * become timed words inside them. The tests follow the stages in order: seek() cuts a window and
 * finds where the next one starts, the static functions turn weights into a path, the path into
 * words, and tidy their durations and punctuation, and the words are then shared out among
 * segments. The last test runs these stages together through addWordTimestamps. Positions in the
 * audio are counted in samples and times in seconds, with 16000 samples to the second.
 */
#include "engine/decoding/SegmentSeeker.h"

#include <gtest/gtest.h>

#include "support/ExpectError.h"
#include "support/ScriptedTokenizer.h"

namespace veltran {
namespace {

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using testsupport::ScriptedTokenizer;
using T = ScriptedTokenizer;

constexpr int64_t kRate = 16000;
// 480000 samples are 30 s at kRate.
constexpr int64_t kWindow = 480000;

// Built on first use and then shared, so that the ids from w() and the tokenizer handed to the
// code under test agree. The leading spaces in the pieces matter: " world" begins a new word,
// while "'s" and "!" continue the one before.
const ScriptedTokenizer& tokenizer() {
  static const ScriptedTokenizer instance({" hello", " world", " again", "!", "?", ".", " (", "(", "'s", " there"});
  return instance;
}
int w(const std::string& piece) { return tokenizer().id(piece); }

// Gives the token at index i the log-probability -0.1 × i, so a test can tell from the value which
// position a sliced entry came from.
DecodingResult resultWith(std::vector<int> tokens) {
  DecodingResult result;
  for (size_t i = 0; i < tokens.size(); ++i) result.tokenLogProbs.push_back({{tokens[i], -0.1f * i}});
  // The move has to come after the loop, which still reads the tokens.
  result.tokens = std::move(tokens);
  result.temperature = 0.2f;
  result.avgLogProb = -0.3f;
  result.compressionRatio = 1.5f;
  return result;
}

// Runs one window through a new SegmentSeeker. currentSeek and segmentSize are in samples, and
// allSegmentsCount becomes the id of the first segment found.
SeekPointAndSegments seek(const DecodingResult& result, int64_t currentSeek, const DecodingOptions& options = {},
                          int64_t segmentSize = kWindow, int64_t allSegmentsCount = 0) {
  SegmentSeeker seeker;
  return seeker.findSeekPointAndSegments(result, options, allSegmentsCount, currentSeek, segmentSize, kRate,
                                         T::kTimeBegin, T::kEnd, tokenizer());
}

// Values are stored row after row, cell (i, j) at i × columns + j. The column count comes from the
// first row, so there must be at least one row and all rows must have equal length.
MLMultiArray matrix(const std::vector<std::vector<float>>& rows) {
  MLMultiArray array({static_cast<int>(rows.size()), static_cast<int>(rows[0].size())}, MLMultiArrayDataType::float32);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j) array.setValue(i * rows[i].size() + j, rows[i][j]);
  return array;
}

WordTiming word(std::string text, std::vector<int> tokens, float start, float end, float probability = 0.9f) {
  return {std::move(text), std::move(tokens), start, end, probability};
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not see into an unnamed
// namespace. That is why the namespace is closed before this function and opened again after it.
void PrintTo(const WordTiming& word, std::ostream* out) {
  *out << "\"" << word.word << "\" " << word.start << "-" << word.end << " p" << word.probability << " tokens "
       << word.tokens.size();
}

namespace {

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
  std::vector<std::string> list;
  for (const auto& item : words) list.push_back(item.word);
  return list;
}

// --- Segments and seek ---------------------------------------------------------------------------------

TEST(SegmentSeekerTest, SingleTimestampEndingGivesTwoSegmentsAndSeeksToTheLastTimestamp) {
  // The doubled 1.0 timestamp ends one segment and starts the next, and the single 2.4 closes the
  // second. 2.4 s × 16000 gives an advance of 38400 samples, and the window start of 160000
  // samples adds 10 s to each time.
  auto result = resultWith({T::time(0), w(" hello"), T::time(1.0), T::time(1.0), w(" world"), T::time(2.4), T::kEnd});
  auto found = seek(result, 160000, {}, kWindow, 7);

  EXPECT_EQ(found.seek, 160000 + 38400);
  ASSERT_TRUE(found.segments);
  const auto& segments = *found.segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].id, 7);
  EXPECT_EQ(segments[1].id, 8);
  EXPECT_FLOAT_EQ(segments[0].start, 10.0f);
  EXPECT_FLOAT_EQ(segments[0].end, 11.0f);
  EXPECT_FLOAT_EQ(segments[1].start, 11.0f);
  EXPECT_FLOAT_EQ(segments[1].end, 12.4f);
  // Timestamp tokens stay in the text because skipSpecialTokens is off by default. The closing end
  // token belongs to neither segment.
  EXPECT_EQ(segments[0].text, "<|0.00|> hello<|1.00|>");
  EXPECT_EQ(segments[1].tokens, (std::vector<int>{T::time(1.0), w(" world"), T::time(2.4)}));
  ASSERT_EQ(segments[1].tokenLogProbs.size(), 3u);
  // The second segment starts at token index 3, hence -0.3: log-probabilities must be sliced at
  // the same offsets as the tokens.
  EXPECT_FLOAT_EQ(segments[1].tokenLogProbs[0].at(T::time(1.0)), -0.3f);
  for (const auto& segment : segments) {
    EXPECT_EQ(segment.seek, 160000);
    EXPECT_FLOAT_EQ(segment.temperature, 0.2f);
    EXPECT_FLOAT_EQ(segment.avgLogprob, -0.3f);
    EXPECT_FLOAT_EQ(segment.compressionRatio, 1.5f);
    // Segments leave this stage with no word list at all; that is filled in by the word timing
    // stage.
    EXPECT_FALSE(segment.words);
  }
}

TEST(SegmentSeekerTest, SeekAdvanceFollowsTheWindowsEnding) {
  struct Case {
    const char* name;
    std::vector<int> tokens;
    int64_t advance;
    std::vector<std::pair<float, float>> spans;
  };
  // How far to advance and how long the segments last are decided separately. Without a closing
  // timestamp the text after a pair has no known end, so its segment runs from 1 to 1 while the
  // seek skips the whole window. Without any pair, a later timestamp of 3.0 sets the segment's end
  // but the seek still skips the window. With only two tokens the seek follows the last timestamp,
  // 0.5 × 16000 = 8000, and the segment has zero length.
  const std::vector<Case> cases = {
      {"timestamp pair at the end: seek to it",
       {T::time(0), w(" hello"), T::time(1.0), T::time(1.0), w(" world"), T::time(3.0), T::time(3.0), T::kEnd},
       48000,
       {{0, 1}, {1, 3}}},
      {"no timestamp at the end: the whole window",
       {T::time(0), w(" hello"), T::time(1.0), T::time(1.0), w(" world"), w(" again"), T::kEnd},
       kWindow,
       {{0, 1}, {1, 1}}},
      {"no pair, no later timestamp: one segment over the window",
       {T::time(0), w(" hello"), w(" world"), T::kEnd},
       kWindow,
       {{0, 30}}},
      {"no pair, a later timestamp sets the duration",
       {T::time(0), w(" hello"), T::time(3.0), T::kEnd},
       kWindow,
       {{0, 3}}},
      {"fewer than three tokens",
       {T::time(0), T::time(0.5)},
       8000,
       {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = seek(resultWith(c.tokens), 0);
    EXPECT_EQ(found.seek, c.advance);
    ASSERT_TRUE(found.segments);
    // The sizes must match before the loop indexes both lists, so this has to be an ASSERT.
    ASSERT_EQ(found.segments->size(), c.spans.size());
    for (size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_FLOAT_EQ((*found.segments)[i].start, c.spans[i].first);
      EXPECT_FLOAT_EQ((*found.segments)[i].end, c.spans[i].second);
    }
  }
}

TEST(SegmentSeekerTest, WholeTimestampsMapToWholeSampleCounts) {
  // Every timestamp of a window must land on its exact sample: 0.02 s is 320 samples.
  for (int step = 1; step <= 1500; ++step) {
    // A product such as step × 0.02 × 16000 can come out just below a whole number in floating
    // point, and truncating it would lose one sample. The steps reach 1500 × 0.02 = 30 s, the full
    // window.
    auto paired = seek(resultWith({T::time(0), w(" hello"), T::kTimeBegin + step, T::kTimeBegin + step}), 0);
    ASSERT_EQ(paired.seek, step * 320) << "timestamp " << step;
  }
}

TEST(SegmentSeekerTest, SilentWindowIsSkippedUnlessTheDecodingWasConfident) {
  auto result = resultWith({T::time(0), w(" hello"), T::time(1.0), T::kEnd});
  result.noSpeechProb = 0.9f;

  // 0.9 is above the default silence threshold of 0.6, and -2 is below -1, so confidence does not
  // save the window. The seek moves by the segment size passed in, 32000 + 100000, and not by a
  // full window.
  result.avgLogProb = -2.0f;
  auto skipped = seek(result, 32000, {}, 100000);
  EXPECT_EQ(skipped.seek, 132000);
  EXPECT_FALSE(skipped.segments);

  result.avgLogProb = -0.5f;  // above logProbThreshold -1: confidence overrides
  EXPECT_TRUE(seek(result, 32000).segments);

  // With no log-probability threshold there is nothing to override the silence verdict, so the
  // same -0.5 result is now skipped.
  DecodingOptions noLogProbThreshold;
  noLogProbThreshold.logProbThreshold.reset();
  EXPECT_FALSE(seek(result, 32000, noLogProbThreshold).segments);

  // With no silence threshold a window is never taken as silent, however high its noSpeechProb.
  DecodingOptions noSpeechThreshold;
  noSpeechThreshold.noSpeechThreshold.reset();
  EXPECT_TRUE(seek(result, 32000, noSpeechThreshold).segments);
}

TEST(SegmentSeekerTest, SkipSpecialTokensLeavesOnlyTextInSegments) {
  DecodingOptions options;
  // The start token and both timestamps disappear from the text, while the segment is still cut by
  // means of them.
  options.skipSpecialTokens = true;
  auto found = seek(resultWith({T::kStartOfTranscript, T::time(0), w(" hello"), w("!"), T::time(1.0), T::kEnd}), 0,
                    options);
  ASSERT_EQ(found.segments->size(), 1u);
  EXPECT_EQ((*found.segments)[0].text, " hello!");
}

// --- Dynamic time warping ------------------------------------------------------------------------------

TEST(SegmentSeekerTest, TimeWarpingFollowsTheHighWeights) {
  // A path runs from the first cell to the last, moving one row, one frame or both at a time. The
  // expected one collects 0.9 + 0.1 + 0.2 + 0.8 + 0.3 + 0.9 = 3.2, the largest sum such a path can
  // reach here.
  auto path = SegmentSeeker::dynamicTimeWarping(
      matrix({{0.9f, 0.1f, 0.0f, 0.0f}, {0.1f, 0.2f, 0.8f, 0.1f}, {0.0f, 0.1f, 0.3f, 0.9f}}));
  EXPECT_EQ(path.textIndices, (std::vector<int>{0, 1, 1, 1, 2, 2}));
  EXPECT_EQ(path.timeIndices, (std::vector<int>{0, 0, 1, 2, 2, 3}));
}

TEST(SegmentSeekerTest, TimeWarpingTiesStepAlongTheFrames) {
  // With all weights equal the tie rule alone decides. Read from its end, the path steps back one
  // frame before it steps back one row, and changing that preference would shift word start times.
  auto path = SegmentSeeker::dynamicTimeWarping(matrix({{0, 0}, {0, 0}}));
  EXPECT_EQ(path.textIndices, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(path.timeIndices, (std::vector<int>{0, 0, 1}));
}

TEST(SegmentSeekerTest, TimeWarpingRejectsANonMatrix) {
  MLMultiArray vector({4}, MLMultiArrayDataType::float32);
  testsupport::expectError([&] { SegmentSeeker::dynamicTimeWarping(vector); },
                           WhisperError::segmentingFailed("Invalid alignment matrix shape"));
  // A leading dimension of 1 is not squeezed away: only arrays of exactly two dimensions are
  // accepted.
  MLMultiArray cube({1, 2, 2}, MLMultiArrayDataType::float32);
  testsupport::expectError([&] { SegmentSeeker::dynamicTimeWarping(cube); },
                           WhisperError::segmentingFailed("Invalid alignment matrix shape"));
}

TEST(SegmentSeekerTest, AlignmentGivesWordsTheirTokensFramesAndProbability) {
  std::vector<int> tokens{w(" hello"), w("'s"), w(" world")};
  auto weights = matrix({{1, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 1, 1}});
  std::vector<float> logProbs{-0.2f, -0.4f, -1.0f};

  auto words = SegmentSeeker::findAlignment(tokens, weights, logProbs, tokenizer());
  // Path rows [0,0,1,1,1,2,2,2] over frames [0,1,1,2,3,3,4,5]: tokens start at 0, 0.02, 0.06.
  ASSERT_EQ(words.size(), 2u);
  // "'s" has no leading space and so joins " hello". The word ends where the next one starts,
  // frame 3 × 0.02 s = 0.06, and its probability is the exponential of the mean of -0.2 and -0.4.
  // The last word has no successor and ends at the final frame, 5 × 0.02 = 0.10.
  EXPECT_EQ(words[0].word, " hello's");
  EXPECT_EQ(words[0].tokens, (std::vector<int>{w(" hello"), w("'s")}));
  EXPECT_FLOAT_EQ(words[0].start, 0.0f);
  EXPECT_FLOAT_EQ(words[0].end, 0.06f);
  EXPECT_NEAR(words[0].probability, std::exp(-0.3f), 1e-6);
  EXPECT_FLOAT_EQ(words[1].start, 0.06f);
  EXPECT_FLOAT_EQ(words[1].end, 0.10f);
  EXPECT_NEAR(words[1].probability, std::exp(-1.0f), 1e-6);

  // A lone token without log-probabilities gives an empty list, not an error.
  EXPECT_TRUE(SegmentSeeker::findAlignment(std::vector<int>{w(" hello")}, matrix({{1, 0}}), {}, tokenizer()).empty());
}

// --- Word durations and punctuation -------------------------------------------------------------------

TEST(SegmentSeekerTest, DurationLimitsComeFromTheMedianPositiveDuration) {
  // The durations are 0.2, 0, 0.4 and 1.0. The zero is left out, so the median is 0.4, and the
  // maximum is twice the median.
  auto limits = SegmentSeeker::calculateWordDurationConstraints(
      {word("a", {}, 0, 0.2f), word("b", {}, 1, 1), word("c", {}, 2, 2.4f), word("d", {}, 3, 4)});
  EXPECT_FLOAT_EQ(limits.median, 0.4f);
  EXPECT_FLOAT_EQ(limits.max, 0.8f);

  // Durations of 2 and 3 would give a median far above 0.7, where it is capped; the maximum is
  // doubled after the cap.
  auto capped = SegmentSeeker::calculateWordDurationConstraints({word("a", {}, 0, 2), word("b", {}, 2, 5)});
  EXPECT_FLOAT_EQ(capped.median, 0.7f);
  EXPECT_FLOAT_EQ(capped.max, 1.4f);

  // With no positive duration both limits are 0, so callers can meet a maximum of 0.
  auto none = SegmentSeeker::calculateWordDurationConstraints({word("a", {}, 1, 1)});
  EXPECT_EQ(none.median, 0);
  EXPECT_EQ(none.max, 0);
}

TEST(SegmentSeekerTest, LongWordsAreCutAtSentenceEnds) {
  // The limit is 0.5 s. A long sentence mark keeps its start and loses its tail, 3 + 0.5 = 3.5. A
  // long word right after a mark keeps its end and starts later, 6 - 0.5 = 5.5. " more" follows an
  // ordinary word, so it stays 3 s long.
  auto words = SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
      {word(" Long", {}, 0, 3), word(".", {}, 3, 4), word(" Next", {}, 4, 6), word(" more", {}, 6, 9)}, 0.5f);
  EXPECT_FLOAT_EQ(words[0].end, 3);  // the first word is never cut
  EXPECT_FLOAT_EQ(words[1].start, 3);
  EXPECT_FLOAT_EQ(words[1].end, 3.5f);
  EXPECT_FLOAT_EQ(words[2].start, 5.5f);
  EXPECT_FLOAT_EQ(words[2].end, 6);
  EXPECT_FLOAT_EQ(words[3].start, 6);  // not after a sentence end
}

TEST(SegmentSeekerTest, PunctuationMergesIntoNeighbouringWords) {
  const auto prepend = Constants::defaultPrependPunctuations;
  const auto append = Constants::defaultAppendPunctuations;
  struct Case {
    const char* name;
    std::vector<WordTiming> input;
    std::vector<WordTiming> expected;
  };
  // The receiving word keeps its own times and probability, whichever side the mark comes from: "
  // (" at 0–1 and "word" at 1–2 give " (word" at 1–2 with 0.8. Tokens are joined in spoken order.
  // In the rows where a mark finds no word to join, its tokens are lost too, so the output can
  // hold fewer tokens than the input.
  const std::vector<Case> cases = {
      {"leading-space bracket joins the next word, with its times",
       {word(" (", {1}, 0, 1, 0.5f), word("word", {2}, 1, 2, 0.8f)},
       {word(" (word", {1, 2}, 1, 2, 0.8f)}},
      {"full stop joins the previous word, with its times",
       {word(" word", {1}, 0, 1, 0.5f), word(".", {2}, 1, 2, 0.8f)},
       {word(" word.", {1, 2}, 0, 1, 0.5f)}},
      {"a bracket without a leading space is dropped with its tokens",
       {word("(", {1}, 0, 1), word(" word", {2}, 1, 2)},
       {word(" word", {2}, 1, 2)}},
      {"a run of closing marks all join the word before them",
       {word(" word", {1}, 0, 1), word("!", {2}, 1, 2), word("?", {3}, 2, 3)},
       {word(" word!?", {1, 2, 3}, 0, 1)}},
      {"a run of opening marks all join the word after them",
       {word(" hi", {1}, 0, 1), word(" (", {2}, 1, 2), word(" \"", {3}, 2, 3), word("x", {4}, 3, 4)},
       {word(" hi", {1}, 0, 1), word(" ( \"x", {2, 3, 4}, 3, 4)}},
      {"a word ending in a space takes no mark; the lone mark is dropped",
       {word("word ", {1}, 0, 1), word(".", {2}, 1, 2)},
       {word("word ", {1}, 0, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SegmentSeeker::mergePunctuations(c.input, prepend, append), c.expected);
  }
  EXPECT_TRUE(SegmentSeeker::mergePunctuations({}, prepend, append).empty());
}

// --- Words in segments ---------------------------------------------------------------------------------

TranscriptionSegment segment(float start, float end, std::vector<int> tokens) {
  TranscriptionSegment s;
  s.start = start;
  s.end = end;
  s.tokens = std::move(tokens);
  return s;
}

TEST(SegmentSeekerTest, WordsAreSharedOutByTextTokenCountAndMovedToTheAudioTimeline) {
  // The first segment has two text tokens and the second has one, so the words are dealt out two
  // and one. Timestamp tokens do not count, and the "<|1.00|>" entry is passed over without using
  // up a place.
  std::vector<TranscriptionSegment> segments{
      segment(1.0f, 2.0f, {T::time(0), w(" hello"), w(" world"), T::time(1.0)}),
      segment(2.0f, 3.0f, {T::time(1.0), w(" again"), T::time(2.0)})};
  std::vector<WordTiming> alignment{word(" hello", {w(" hello")}, 0, 0.4f, 0.914f),
                                    word(" world", {w(" world"), T::kEnd}, 0.4f, 1.0f),
                                    word("<|1.00|>", {T::time(1.0)}, 1.0f, 1.0f),
                                    word(" again", {w(" again")}, 1.0f, 2.0f)};
  // The alignment times are relative to the window, so the seek of 16000 samples adds 1 s to each
  // word. The segments already hold audio times and get no such shift.
  auto updated = SegmentSeeker::updateSegmentsWithWordTimings(segments, alignment, 16000, 1.0f, 0.5f, 1.0f,
                                                              tokenizer());
  ASSERT_EQ(updated.size(), 2u);
  ASSERT_TRUE(updated[0].words && updated[1].words);
  ASSERT_EQ(updated[0].words->size(), 2u);
  const auto& hello = (*updated[0].words)[0];
  EXPECT_FLOAT_EQ(hello.start, 1.0f);
  EXPECT_FLOAT_EQ(hello.end, 1.4f);
  // 0.914 comes back rounded to two decimals.
  EXPECT_FLOAT_EQ(hello.probability, 0.91f);
  const auto& world = (*updated[0].words)[1];
  EXPECT_EQ(world.word, " world");  // decoded again without the special token
  EXPECT_EQ(world.tokens, std::vector<int>{w(" world")});
  ASSERT_EQ(updated[1].words->size(), 1u);
  EXPECT_EQ((*updated[1].words)[0].word, " again");
  EXPECT_FLOAT_EQ((*updated[1].words)[0].start, 2.0f);
  EXPECT_FLOAT_EQ(updated[1].end, 3.0f);
}

TEST(SegmentSeekerTest, SegmentAndWordBoundsPullTogether) {
  struct Case {
    const char* name;
    TranscriptionSegment segment;
    std::vector<WordTiming> words;
    float lastSpeech;
    float segmentStart, segmentEnd;
    std::vector<std::pair<float, float>> wordSpans;
  };
  const int hi = w(" hello");
  const int there = w(" there");
  // The limits are a median of 0.5 and a maximum of 1.0. In the first row speech last ended at 0,
  // so the 3 s word is cut to 8 - 1 = 7 and the segment follows. The other rows put the last
  // speech just before the expected start, which keeps that silence rule out of play. In these
  // rows segment and words settle on the later start and the earlier end. In the last row the 0.1
  // s word has a gap before it and starts 0.5 / 2 = 0.25 earlier, at 5.25.
  const std::vector<Case> cases = {
      {"long first word after silence starts at most max before its end",
       segment(5, 8, {hi}), {word(" hello", {hi}, 5, 8)}, 0, 7, 8, {{7, 8}}},
      {"segment start moves to a first word that starts late",
       segment(0, 3.4f, {hi}), {word(" hello", {hi}, 3, 3.4f)}, 2.9f, 3, 3.4f, {{3, 3.4f}}},
      {"an early first word is pulled to the segment start",
       segment(3, 3.5f, {hi}), {word(" hello", {hi}, 1, 3.5f)}, 2.9f, 3, 3.5f, {{3, 3.5f}}},
      {"segment end moves to a last word that ends early",
       segment(4, 10, {hi, there}), {word(" hello", {hi}, 4, 4.5f), word(" there", {there}, 4.5f, 5)}, 3.9f, 4, 5,
       {{4, 4.5f}, {4.5f, 5}}},
      {"a late last word is cut at the segment end",
       segment(4, 5, {hi, there}), {word(" hello", {hi}, 4, 4.4f), word(" there", {there}, 4.4f, 6)}, 3.9f, 4, 5,
       {{4, 4.4f}, {4.4f, 5}}},
      {"a very short word after a gap starts up to half the median earlier",
       segment(4, 6, {hi, there}), {word(" hello", {hi}, 4, 4.5f), word(" there", {there}, 5.5f, 5.6f)}, 3.9f, 4,
       5.6f, {{4, 4.5f}, {5.25f, 5.6f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = SegmentSeeker::updateSegmentsWithWordTimings({c.segment}, c.words, 0, c.lastSpeech, 0.5f, 1.0f,
                                                                tokenizer());
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_FLOAT_EQ(updated[0].start, c.segmentStart);
    EXPECT_FLOAT_EQ(updated[0].end, c.segmentEnd);
    ASSERT_EQ(updated[0].words->size(), c.wordSpans.size());
    for (size_t i = 0; i < c.wordSpans.size(); ++i) {
      EXPECT_FLOAT_EQ((*updated[0].words)[i].start, c.wordSpans[i].first) << "word " << i;
      EXPECT_FLOAT_EQ((*updated[0].words)[i].end, c.wordSpans[i].second) << "word " << i;
    }
  }
}

TEST(SegmentSeekerTest, SegmentWithoutWordsGetsAnEmptyList) {
  auto updated = SegmentSeeker::updateSegmentsWithWordTimings({segment(0, 1, {T::time(0), T::time(1.0)})}, {}, 0, 0,
                                                              0.5f, 1.0f, tokenizer());
  // The list is present but empty, which tells a segment that was processed and had no words from
  // one that was never processed. Its bounds stay as they were.
  ASSERT_TRUE(updated[0].words);
  EXPECT_TRUE(updated[0].words->empty());
  EXPECT_FLOAT_EQ(updated[0].end, 1.0f);
}

// --- Word timestamps end to end -----------------------------------------------------------------------

TEST(SegmentSeekerTest, WordTimestampsPlaceMergedWordsInsideTheirSegments) {
  // Positions: <0.00> hello world . <1.00> <1.00> again ! <2.00> end; each text token attends to its own
  // 0.2 s stretch of frames, timestamps to nothing in particular.
  std::vector<int> tokens{T::time(0),   w(" hello"), w(" world"), w("."),      T::time(1.0),
                          T::time(1.0), w(" again"), w("!"),      T::time(2.0), T::kEnd};
  // The same seek of 32000 samples goes to both stages; a different one in the second would move
  // the words out of their segments.
  auto found = seek(resultWith(tokens), 32000);
  ASSERT_EQ(found.segments->size(), 2u);

  const int frames = 120;
  // A row's number is the position of its token in the full list, timestamps included, which is
  // why the text rows below are 1, 2, 3, 6 and 7. At 0.02 s per frame, row 2 starting at frame 20
  // places " world" near 0.4 s into the window.
  MLMultiArray weights({16, frames}, MLMultiArrayDataType::float16);  // more rows than tokens, like the decoder's
  const std::vector<std::pair<int, int>> textFrames{{1, 0}, {2, 20}, {3, 40}, {6, 50}, {7, 90}};
  for (auto [row, firstFrame] : textFrames)
    for (int f = firstFrame; f < firstFrame + 10; ++f) weights.setValue(row * frames + f, 1.0);

  SegmentSeeker seeker;
  auto withWords = seeker.addWordTimestamps(*found.segments, weights, tokenizer(), 32000, kWindow,
                                            Constants::defaultPrependPunctuations,
                                            Constants::defaultAppendPunctuations, 2.0f, {}, {});
  ASSERT_TRUE(withWords);
  ASSERT_EQ(withWords->size(), 2u);
  EXPECT_EQ(texts(*(*withWords)[0].words), (std::vector<std::string>{" hello", " world."}));
  EXPECT_EQ(texts(*(*withWords)[1].words), (std::vector<std::string>{" again!"}));
  // These are the rules that must hold after all adjustments: each word is ordered, lies inside
  // its segment and does not start before the window.
  for (const auto& s : *withWords) {
    for (const auto& item : *s.words) {
      EXPECT_GE(item.start, s.start) << item.word;
      EXPECT_LE(item.end, s.end) << item.word;
      EXPECT_LE(item.start, item.end) << item.word;
      EXPECT_GE(item.start, 2.0f) << item.word;  // the window starts at 2 s
    }
  }

  // An array without dimensions is refused by addWordTimestamps with its own message, different
  // from the one dynamicTimeWarping gives for a wrong shape.
  MLMultiArray noShape({}, MLMultiArrayDataType::float32);
  testsupport::expectError(
      [&] {
        seeker.addWordTimestamps(*found.segments, noShape, tokenizer(), 0, kWindow, "", "", 0, {}, {});
      },
      WhisperError::segmentingFailed("Invalid shape in alignmentWeights"));
}

}  // namespace
}  // namespace veltran
