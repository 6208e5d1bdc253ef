/*
 * Checks the text helpers used on transcription results: compression ratios, segment formatting,
 * time shifting, word-list comparison and merging. Expected ratios come from running zlib
 * separately on the same bytes, so the engine's figure is checked against an independent one.
 * Where a helper exists both as a static member and as a free function, several tests call the two
 * forms and expect equal answers. The merge tests build shared results, combine them and then look
 * at the inputs again to see that they were not changed.
 */
#include "engine/results/TextUtilities.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/CapturedLog.h"

namespace veltran {
namespace {

using testing::CapturedLog;
namespace TU = TranscriptionUtilities;

// The ratio expected for text that is empty or is not valid UTF-8.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The size of a raw DEFLATE stream, found by zlib's own one-shot compressor: its output is the same
// stream wrapped in a 2-byte header and a 4-byte checksum.
size_t rawDeflateSize(const void* bytes, size_t size) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room even when the
  // input does not shrink.
  std::vector<Bytef> out(compressBound(size));
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  uLongf outSize = out.size();
  EXPECT_EQ(compress2(out.data(), &outSize, static_cast<const Bytef*>(bytes), size, Z_DEFAULT_COMPRESSION), Z_OK);
  return outSize - 6;
}

// Lays the words end to end, half a second each: two words from 0 run 0 to 0.5 and 0.5 to 1.
std::vector<WordTiming> words(std::initializer_list<const char*> texts, float firstStart = 0) {
  std::vector<WordTiming> list;
  float start = firstStart;
  for (const char* text : texts) {
    list.push_back({text, {1}, start, start + 0.5f, 0.9f});
    start += 0.5f;
  }
  return list;
}

// Drops times and tokens, so a comparison fails on wording alone.
std::vector<std::string> wordTexts(const std::vector<WordTiming>& list) {
  std::vector<std::string> texts;
  for (const auto& word : list) texts.push_back(word.word);
  return texts;
}

std::shared_ptr<TranscriptionResult> resultWith(std::string text, std::vector<TranscriptionSegment> segments,
                                                std::string language, TranscriptionTimings timings = {}) {
  return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), std::move(language), timings);
}

// The seek grows with the id, so a merge that renumbers a segment can be seen to leave its seek
// alone.
TranscriptionSegment segmentWithId(int64_t id, std::string text) {
  TranscriptionSegment segment;
  segment.id = id;
  segment.seek = 16000 * id;
  segment.text = std::move(text);
  return segment;
}

TEST(TextUtilitiesTest, CompressionRatioOfTextIsBytesOverRawDeflateBytes) {
  EXPECT_EQ(TextUtilities::compressionRatio(""), kInfinity);
  // "abc" compresses to the 5-byte raw stream 4B 4C 4A 06 00.
  EXPECT_FLOAT_EQ(TextUtilities::compressionRatio("abc"), 3.0f / 5.0f);
  // Forty copies of 21 bytes make 840 bytes of very repetitive text, which lands above the 2.4
  // checked below.
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += " the same words again";
  EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(repeated),
                  static_cast<float>(repeated.size()) / rawDeflateSize(repeated.data(), repeated.size()));
  EXPECT_GT(TextUtilities::compressionRatio(repeated), 2.4f);
  EXPECT_EQ(compressionRatio(repeated), TextUtilities::compressionRatio(repeated));
}

TEST(TextUtilitiesTest, CompressionRatioOfTokensUsesTheirLittleEndianBytes) {
  std::vector<int> repeated(100, 50364);
  std::vector<int> varied = {50364, 1029, 8923, 440, 17283, 3321, 2011, 11, 50257, 7733};
  // A token counts as four bytes, so 100 tokens are 400. The helper reads the vector's memory
  // directly, which matches on a little-endian machine with 4-byte ints.
  EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(repeated), 400.0f / rawDeflateSize(repeated.data(), 400));
  EXPECT_GT(TextUtilities::compressionRatio(repeated), 2.4f);
  EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(varied), 40.0f / rawDeflateSize(varied.data(), 40));
  // Ten different tokens hardly compress, so their ratio stays under the limit that the repeated
  // ones exceed.
  EXPECT_LT(TextUtilities::compressionRatio(varied), 2.4f);
  EXPECT_EQ(compressionRatio(varied), TextUtilities::compressionRatio(varied));
}

TEST(TextUtilitiesTest, TextThatIsNotUTF8HasInfiniteRatio) {
  CapturedLog log;
  // C3 opens a two-byte UTF-8 sequence that never gets its second byte. The explicit length passes
  // exactly these four bytes.
  EXPECT_EQ(TextUtilities::compressionRatio(std::string_view("caf\xC3", 4)), kInfinity);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"String encoding error"});
  // The same letter encoded completely gives a finite ratio, so being outside ASCII is not what
  // triggers the failure.
  EXPECT_LT(TextUtilities::compressionRatio("café"), kInfinity);
}

TEST(TranscriptionUtilitiesTest, FormatSegments) {
  TranscriptionSegment hello;
  hello.start = 1.5f;
  hello.end = 3.25f;
  hello.text = " Hello";
  TranscriptionSegment full;
  full.end = 30.0f;
  full.text = "Whole window";
  // The two spaces after the first bracket are one from the format and one from the text itself. A
  // start that was never set prints as 0.00.
  EXPECT_EQ(TU::formatSegments({hello, full}, true),
            (std::vector<std::string>{"[1.50 --> 3.25]  Hello", "[0.00 --> 30.00] Whole window"}));
  EXPECT_EQ(TU::formatSegments({hello, full}, false), (std::vector<std::string>{" Hello", "Whole window"}));
  EXPECT_TRUE(TU::formatSegments({}, true).empty());
}

TEST(TranscriptionUtilitiesTest, UpdateSegmentTimingsShiftsSeekTimesAndWords) {
  TranscriptionSegment segment;
  segment.id = 7;
  segment.seek = 1000;
  segment.start = 0.5f;
  segment.end = 1.25f;
  segment.text = " moved";
  segment.tokens = {1, 2};
  segment.tokenLogProbs = {{{1, -0.5f}}, {{2, -0.25f}}};
  segment.temperature = 0.2f;
  segment.words = words({" moved"}, 0.5f);

  TranscriptionSegment shifted = TU::updateSegmentTimings(segment, 2.5f);
  // The offset is converted at 16000 samples per second: 2.5 s is 40000 samples, added to 1000.
  EXPECT_EQ(shifted.seek, 41000);
  EXPECT_FLOAT_EQ(shifted.start, 3.0f);
  EXPECT_FLOAT_EQ(shifted.end, 3.75f);
  ASSERT_TRUE(shifted.words);
  EXPECT_FLOAT_EQ((*shifted.words)[0].start, 3.0f);
  EXPECT_FLOAT_EQ((*shifted.words)[0].end, 3.5f);
  // Takes the four shifted fields from the output and the rest from the input, so the comparison
  // fails if any other field changed.
  TranscriptionSegment expected = segment;
  expected.seek = shifted.seek;
  expected.start = shifted.start;
  expected.end = shifted.end;
  expected.words = shifted.words;
  EXPECT_EQ(shifted, expected) << "every other field is copied unchanged";

  // A missing word list stays missing and an empty one stays empty; the shift must not turn one
  // into the other.
  segment.words.reset();
  EXPECT_FALSE(TU::updateSegmentTimings(segment, 1).words);
  segment.words.emplace();
  EXPECT_EQ(TU::updateSegmentTimings(segment, 1).words, std::vector<WordTiming>{});
  // The sample offset is truncated toward zero: 0.00009 s is 1.44 samples.
  EXPECT_EQ(TU::updateSegmentTimings(segment, 0.00009f).seek, 1001);
}

TEST(TranscriptionUtilitiesTest, CommonPrefixAndDifferentSuffix) {
  struct Row {
    const char* name;
    std::vector<WordTiming> first;
    std::vector<WordTiming> second;
    std::vector<std::string> prefix;
    std::vector<std::string> suffix;
  };
  // Words match after case, punctuation, outer white space and Unicode composition are evened out,
  // but an accent still makes a different letter. Matching stops at the first difference, and the
  // suffix is what remains of the second list. In the first row " Hello," and " world" match the
  // second list's first two words, leaving " again". When the first words differ, the whole second
  // list is the suffix, even if its words occur later in the first.
  const Row rows[] = {
      {"case and punctuation", words({" Hello,", " world"}), words({" hello", " World!", " again"}),
       {" hello", " World!"}, {" again"}},
      {"dash read as a space", words({" well-known"}), words({" well known"}), {" well known"}, {}},
      {"first words differ", words({" one", " two"}), words({" two", " one"}), {}, {" two", " one"}},
      {"empty first list", {}, words({" a"}), {}, {" a"}},
      {"Unicode punctuation and case", words({" «ÉCOLE»", " ¿qué?"}), words({" école", " qué"}),
       {" école", " qué"}, {}},
      {"canonically equivalent", words({" caf\u00E9"}), words({" cafe\u0301"}), {" cafe\u0301"}, {}},
      {"runs of spaces and outer white space", words({" a  b\u00A0"}), words({"a b\n"}), {"a b\n"}, {}},
      {"a different letter", words({" cafe"}), words({" café"}), {}, {" café"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wordTexts(TU::findLongestCommonPrefix(row.first, row.second)), row.prefix);
    EXPECT_EQ(wordTexts(TU::findLongestDifferentSuffix(row.first, row.second)), row.suffix);
    EXPECT_EQ(wordTexts(veltran::findLongestCommonPrefix(row.first, row.second)), row.prefix);
    EXPECT_EQ(wordTexts(veltran::findLongestDifferentSuffix(row.first, row.second)), row.suffix);
  }
  // The prefix words come from the second list, with its times.
  auto prefix = TU::findLongestCommonPrefix(words({" hi"}, 0), words({" hi"}, 7));
  ASSERT_EQ(prefix.size(), 1u);
  EXPECT_FLOAT_EQ(prefix[0].start, 7);
}

TEST(TranscriptionUtilitiesTest, MergeJoinsTextsAndRenumbersSegmentsPerResult) {
  auto a = resultWith(" First part.", {segmentWithId(0, "a0"), segmentWithId(1, "a1")}, "de");
  auto b = resultWith(" Second part.", {segmentWithId(0, "b0")}, "fr");
  a->seekTime.set(4.0f);
  // The null entry is skipped and takes no number in the renumbering below.
  auto merged = TU::mergeTranscriptionResults({a, nullptr, b});
  EXPECT_EQ(merged->text.get(), " First part.   Second part.");
  auto segments = merged->segments.get();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "a0");
  EXPECT_EQ(segments[0].id, 0);
  EXPECT_EQ(segments[1].text, "a1");
  EXPECT_EQ(segments[1].id, 1);
  EXPECT_EQ(segments[2].text, "b0");
  // The new id is the result's position among the non-null ones plus the segment's place in it: b0
  // gets 1 + 0. This equals the id of a1, so ids in a merged result are not unique and cannot
  // serve as keys.
  EXPECT_EQ(segments[2].id, 1);
  EXPECT_EQ(segments[2].seek, 0) << "times and seek are not shifted";
  // The language comes from the first non-null result, and the seek time set on it is not carried
  // over.
  EXPECT_EQ(merged->language.get(), "de");
  EXPECT_FALSE(merged->seekTime.get());
  EXPECT_EQ(a->segments.get()[1].id, 1);
  EXPECT_EQ(b->segments.get()[0].id, 0) << "inputs stay unchanged";
  EXPECT_EQ(a->seekTime.get(), 4.0f);

  auto withNullFirst = TU::mergeTranscriptionResults({nullptr, b});
  EXPECT_EQ(withNullFirst->language.get(), "fr");
  EXPECT_EQ(withNullFirst->segments.get()[0].id, 0);
}

TEST(TranscriptionUtilitiesTest, MergeWithConfirmedWordsTakesTheirText) {
  auto a = resultWith(" ignored", {segmentWithId(0, "a0")}, "en");
  EXPECT_EQ(TU::mergeTranscriptionResults({a}, words({" Hello", " there."}))->text.get(), " Hello there.");
  // A word list that is given but empty still replaces the text; only leaving the argument out
  // uses the results' own texts.
  EXPECT_EQ(TU::mergeTranscriptionResults({a}, std::vector<WordTiming>{})->text.get(), "");
  EXPECT_EQ(veltran::mergeTranscriptionResults({a}, words({" x"}))->text.get(), " x");
}

TEST(TranscriptionUtilitiesTest, MergeOfNothingIsEmptyEnglishWithZeroTimings) {
  // A list holding only null must behave exactly like an empty list.
  for (const auto& results : {std::vector<std::shared_ptr<TranscriptionResult>>{},
                              std::vector<std::shared_ptr<TranscriptionResult>>{nullptr}}) {
    auto merged = TU::mergeTranscriptionResults(results);
    EXPECT_EQ(merged->text.get(), "");
    EXPECT_TRUE(merged->segments.get().empty());
    EXPECT_EQ(merged->language.get(), "en");
    auto timings = merged->timings.get();
    // Zero here includes the start times, unlike a freshly built timings record, which marks those
    // as unset with the largest double.
    for (const TimingField& field : timingFields()) EXPECT_EQ(timings.*field.member, 0) << field.name;
  }
}

TEST(TranscriptionUtilitiesTest, MergeAggregatesEveryTimingField) {
  TranscriptionTimings first, second;
  double value = 1;
  // Field n gets n in the first record and 3n in the second, so sum 4n, minimum n and maximum 3n
  // differ and a wrong rule shows up.
  for (const TimingField& field : timingFields()) {
    first.*field.member = value;
    second.*field.member = value * 3;
    value += 1;
  }
  first.pipelineStart = 100;
  second.pipelineStart = 101;
  first.fullPipeline = 2;
  second.fullPipeline = 2;
  auto merged = TU::mergeTranscriptionResults({resultWith("", {}, "en", first), resultWith("", {}, "en", second)})
                    ->timings.get();
  for (const TimingField& field : timingFields()) {
    std::string name = field.name;
    double a = first.*field.member, b = second.*field.member;
    // Summing is the default. A timing field added later is expected to be summed unless it is
    // named in one of the exceptions below.
    double expected = a + b;
    // These are points in time rather than durations, so the earliest one wins.
    if (name == "pipelineStart" || name == "firstTokenTime") expected = std::min(a, b);
    if (name == "modelLoading" || name == "prewarmLoadTime" || name == "encoderLoadTime" ||
        name == "decoderLoadTime" || name == "tokenizerLoadTime")
      expected = std::max(a, b);
    // Expected to be zero whatever the inputs hold.
    if (name == "encoderSpecializationTime" || name == "decoderSpecializationTime") expected = 0;
    if (name == "fullPipeline") expected = 3;  // overlapping runs: the wall-clock span 100 → 103
    EXPECT_DOUBLE_EQ(merged.*field.member, expected) << name;
  }

  // The runs now cover 100 to 102 and 110 to 112. The span would be 12 and would count the idle
  // gap, so the sum of 2 and 2 is expected.
  second.pipelineStart = 110;
  merged = TU::mergeTranscriptionResults({resultWith("", {}, "en", first), resultWith("", {}, "en", second)})
               ->timings.get();
  EXPECT_DOUBLE_EQ(merged.fullPipeline, 4) << "runs with a gap report their summed pipelines";
}

}  // namespace
}  // namespace veltran
