/*
 * Checks the data records of a transcription: timings, segments, words and the result that holds
 * them. Sample builders supply known values, which the tests send through JSON, hashing, equality
 * and the log reports and then compare with exact output. Helpers turn captured log messages and
 * JSON objects into plain string lists, so line order and key order are checked too. The JSON
 * tests also cover missing and malformed input, expecting an error that names the place. A last
 * group runs a writer and a reader thread on one result and checks the state descriptions.
 */
#include "engine/results/TranscriptionResult.h"

#include <functional>
#include <limits>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "support/CapturedLog.h"

namespace veltran {
namespace {

using testing::CapturedLog;

// Text after the last newline becomes a line of its own, so a trailing newline would add an empty
// last line and empty text gives one empty line. The report's line count is therefore exact.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// Keys come in the order the object holds them, and the tests compare that with field order, so
// the JSON type has to keep insertion order.
std::vector<std::string> keysOf(const JSON& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

WordTiming word(std::string text, float start, float end) { return {std::move(text), {500}, start, end, 0.75f}; }

// Values are given by position, so reordering the struct's fields would shift them silently where
// the types allow it. The seek agrees with the start: 30 s at 16000 samples per second is 480000.
TranscriptionSegment sampleSegment() {
  return {3, 480000, 30.0f, 32.5f, " Hello world", {50364, 2425, 1002, 50489}, {{{50364, -0.1f}}, {{2425, -0.25f}},
          {{1002, -1.5f}}, {{50489, -0.05f}}}, 0.2f, -0.45f, 1.8f, 0.01f,
          std::vector<WordTiming>{word(" Hello", 30.0f, 31.0f), word(" world", 31.0f, 32.5f)}};
}

// Every field set to a distinct value, so a field dropped or swapped on the way shows.
TranscriptionTimings distinctTimings() {
  TranscriptionTimings timings;
  double value = 1.25;
  // The first field gets 2.25 and each later one is 1 higher. Quarters are exact in binary, so a
  // round trip can be compared for equality.
  for (const TimingField& field : timingFields()) timings.*field.member = (value += 1);
  return timings;
}

// Input for the report test. The 2.0 s pipeline is the base of the percentages, so 0.1 s of audio
// loading must show as 5.00%.
TranscriptionTimings reportTimings() {
  TranscriptionTimings t;
  t.pipelineStart = 100;
  t.firstTokenTime = 100.25;
  t.inputAudioSeconds = 10;
  t.modelLoading = 1.5;
  t.prewarmLoadTime = 0.25;
  t.encoderLoadTime = 0.5;
  t.decoderLoadTime = 0.75;
  t.tokenizerLoadTime = 0.125;
  t.audioLoading = 0.1;
  t.audioProcessing = 0.02;
  t.logmels = 0.05;
  t.encoding = 0.2;
  t.prefill = 0.01;
  t.decodingInit = 0.005;
  t.decodingLoop = 1.6;
  t.decodingPredictions = 1.0;
  t.decodingFiltering = 0.1;
  t.decodingSampling = 0.05;
  t.decodingFallback = 0.3;
  t.decodingWindowing = 0.08;
  t.decodingKvCaching = 0.04;
  t.decodingWordTimestamps = 0.03;
  t.decodingNonPrediction = 0.6;
  t.totalAudioProcessingRuns = 2;
  t.totalLogmelRuns = 2;
  t.totalEncodingRuns = 2;
  t.totalDecodingLoops = 80;
  t.totalKVUpdateRuns = 80;
  t.totalTimestampAlignmentRuns = 2;
  t.totalDecodingFallbacks = 1;
  t.totalDecodingWindows = 2;
  t.fullPipeline = 2.0;
  return t;
}

std::vector<std::string> timingReportLines(const TranscriptionResult& result) {
  // Info level is enough for the timing report; the segment log further down is captured with the
  // default level.
  CapturedLog log(quorvane::Logging::LogLevel::info);
  result.logTimings();
  auto lines = log.lines();
  EXPECT_EQ(lines.size(), 1u) << "the report is one log message";
  // The count check above does not stop the function, and calling front on an empty list is
  // undefined, so the empty case is handled here.
  return lines.empty() ? std::vector<std::string>{} : splitLines(lines.front());
}

TEST(TranscriptionTimingsTest, FreshRecordAndDerivedFigures) {
  TranscriptionTimings fresh;
  // The largest double marks a time as not set yet. Any real time is smaller, so taking a minimum
  // over records picks a real one.
  EXPECT_EQ(fresh.pipelineStart, 1.7976931348623157e308);
  EXPECT_EQ(fresh.firstTokenTime, 1.7976931348623157e308);
  // A small non-zero length keeps the real-time factor, which divides by it, at 0 instead of
  // not-a-number.
  EXPECT_EQ(fresh.inputAudioSeconds, 0.001);
  for (const TimingField& field : timingFields()) {
    std::string name = field.name;
    if (name != "pipelineStart" && name != "firstTokenTime" && name != "inputAudioSeconds") {
      EXPECT_EQ(fresh.*field.member, 0) << name;
    }
  }
  TranscriptionTimings t = reportTimings();
  // 80 decoding loops over a 2.0 s pipeline give 40. The other two figures relate the pipeline to
  // 10 s of audio: 2 / 10 is 0.2, and its inverse is 5.
  EXPECT_DOUBLE_EQ(t.tokensPerSecond(), 40);
  EXPECT_DOUBLE_EQ(t.realTimeFactor(), 0.2);
  EXPECT_DOUBLE_EQ(t.speedFactor(), 5);
}

TEST(TranscriptionTimingsTest, JSONHasAll34KeysAndReadsBack) {
  TranscriptionTimings timings = distinctTimings();
  JSON json = timings;
  std::vector<std::string> names;
  for (const TimingField& field : timingFields()) names.push_back(field.name);
  EXPECT_EQ(names.size(), 34u);
  // Holds only if the encoder writes fields in the order of timingFields, so adding a field
  // changes both sides together but also the count above.
  EXPECT_EQ(keysOf(json), names);
  EXPECT_EQ(decodeJSON<TranscriptionTimings>(json.dump()), timings);
  // The unset markers sit at the very top of the double range and must survive printing and
  // parsing without being rounded into infinity.
  EXPECT_EQ(decodeJSON<TranscriptionTimings>(JSON(TranscriptionTimings()).dump()), TranscriptionTimings());

  // A missing timing is an error and is not filled with a default.
  json.erase("fullPipeline");
  try {
    (void)fromJSON<TranscriptionTimings>(json);
    ADD_FAILURE() << "missing key accepted";
  } catch (const JSONDecodingError& error) {
    EXPECT_EQ(error.kind(), JSONDecodingError::Kind::keyNotFound);
    EXPECT_NE(error.debugDescription().find("fullPipeline"), std::string::npos);
  }
}

TEST(TranscriptionResultTest, TimingReportLines) {
  // The segments hold 3 and 4 tokens, which gives the total of 7. Tokens per second is separate:
  // it uses the 80 decoding loops, not this count.
  TranscriptionSegment first;
  first.tokens = {1, 2, 3};
  TranscriptionSegment second;
  second.tokens = {4, 5, 6, 7};
  TranscriptionResult result("text", {first, second}, "en", reportTimings());
  // A row shows milliseconds, runs, their quotient and the share of the pipeline: decoding is 1000
  // ms over 80 runs, so 12.50 ms and 50.00%. Windowing is the recorded 80 ms less the 30 ms of
  // word timestamps, leaving 50 ms over 2 windows. The average per window is 1.6 s / 2. Exact ties
  // round to even, so 0.125 prints as 0.12.
  EXPECT_EQ(timingReportLines(result), (std::vector<std::string>{
      "---- Transcription Timings ----",
      "Audio Load:            100.00 ms /      1 runs (  100.00 ms/run)  5.00%",
      "Audio Processing:       20.00 ms /      2 runs (   10.00 ms/run)  1.00%",
      "Mels:                   50.00 ms /      2 runs (   25.00 ms/run)  2.50%",
      "Encoding:              200.00 ms /      2 runs (  100.00 ms/run) 10.00%",
      "Matrices Init:           5.00 ms /      1 runs (    5.00 ms/run)  0.25%",
      "Prefill:                10.00 ms /      1 runs (   10.00 ms/run)  0.50%",
      "Decoding:             1000.00 ms /     80 runs (   12.50 ms/run) 50.00%",
      "Non-inference:         600.00 ms /     80 runs (    7.50 ms/run) 30.00%",
      "- Logit Filtering:     100.00 ms /     80 runs (    1.25 ms/run)  5.00%",
      "- Sampling:             50.00 ms /     80 runs (    0.62 ms/run)  2.50%",
      "- Kv Caching:           40.00 ms /     80 runs (    0.50 ms/run)  2.00%",
      "- Word Timestamps:      30.00 ms /      2 runs (   15.00 ms/run)  1.50%",
      "- Windowing:            50.00 ms /      2 runs (   25.00 ms/run)  2.50%",
      "Fallbacks:             300.00 ms /      1 runs (  300.00 ms/run) 15.00%",
      "Decoding Full Loop:   1600.00 ms /     80 runs (   20.00 ms/run) 80.00%",
      "-------------------------------",
      "Model Load Time:               1.50 seconds",
      "- Prewarm:                     0.25 seconds",
      "- Encoder:                     0.50 seconds",
      "- Decoder:                     0.75 seconds",
      "- Tokenizer:                   0.12 seconds",
      "Inference Duration (Global):   2.00 seconds",
      "- Decoding Loop (Avg/window):  0.80 seconds",
      "- Audio Windows:               2.00",
      "Time to first token:           0.25 seconds",
      "Total Tokens:                  7",
      "Tokens per Second:             40.00 tok/s",
      "Real Time Factor:              0.200",
      "Speed Factor:                  5.000",
      "Fallbacks:                     1.0",
  }));
}

// A run that started but produced no token (silence, every window skipped) keeps the first-token time
// unset: the report says 0.00 rather than the unset marker's 1.8e308.
TEST(TranscriptionResultTest, TimingReportWithoutAFirstTokenSaysZero) {
  TranscriptionTimings timings;
  // Setting only the start makes the two times differ in state: one is real and the other still
  // holds the unset marker, so a plain subtraction would print an enormous number.
  timings.pipelineStart = 1000.0;
  timings.fullPipeline = 2.0;
  TranscriptionResult result("", {}, "en", timings);
  EXPECT_EQ(timingReportLines(result)[25], "Time to first token:           0.00 seconds");
}

TEST(TranscriptionResultTest, TimingReportOfAFreshRecordDoesNotFail) {
  TranscriptionTimings timings;
  // The pipeline time stays 0, so this value becomes the base of the percentage and the loop
  // counts as 100.00% of itself.
  timings.decodingLoop = 0.5;
  TranscriptionResult result("", {}, "en", timings);
  auto lines = timingReportLines(result);
  // Stops the test if the report is shorter, because the checks below index into it.
  ASSERT_EQ(lines.size(), 31u);
  // No runs: 0.00 ms/run; the percentage is of max(decodingLoop, fullPipeline).
  EXPECT_EQ(lines[15], "Decoding Full Loop:    500.00 ms /      0 runs (    0.00 ms/run) 100.00%");
  // 0.5 s divided by zero windows is infinity in floating point; the report prints it and does not
  // treat it as an error.
  EXPECT_EQ(lines[23], "- Decoding Loop (Avg/window):  inf seconds");
  EXPECT_EQ(lines[25], "Time to first token:           0.00 seconds");
  EXPECT_EQ(lines[26], "Total Tokens:                  0");
  // 0 / 0: whatever the C library prints for not-a-number.
  EXPECT_TRUE(lines[27] == "Tokens per Second:             nan tok/s" ||
              lines[27] == "Tokens per Second:             -nan tok/s")
      << lines[27];
  // 0 divided by the default audio length of 0.001 is 0, and the inverse below is infinite.
  EXPECT_EQ(lines[28], "Real Time Factor:              0.000");
  EXPECT_EQ(lines[29], "Speed Factor:                  inf");
  EXPECT_EQ(lines[30], "Fallbacks:                     0.0");
}

TEST(TranscriptionResultTest, LogSegmentsWritesOneDebugLinePerSegment) {
  TranscriptionSegment first = sampleSegment();
  TranscriptionSegment second = sampleSegment();
  // Neither this id nor the first segment's 3 appears in the log: the number printed is the
  // position in the list.
  second.id = 9;
  // The float nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
  second.start = 1.005f;
  second.end = 2;
  second.text = " again";
  TranscriptionResult result("", {first, second}, "en", {});
  CapturedLog log;
  result.logSegments();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Segment 0] [30.00 --> 32.50]  Hello world",
                                                   "[Segment 1] [1.00 --> 2.00]  again"}));
}

TEST(TranscriptionResultTest, AllWordsJoinsWordListsInSegmentOrder) {
  TranscriptionSegment withoutWords;
  TranscriptionSegment withWords = sampleSegment();
  TranscriptionSegment emptyWords;
  emptyWords.words.emplace();
  // The two segments with words contribute two each, and the missing and empty lists add nothing,
  // which gives 4.
  TranscriptionResult result("", {withWords, withoutWords, emptyWords, withWords}, "en", {});
  auto words = result.allWords();
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].word, " Hello");
  EXPECT_EQ(words[3].word, " world");
  EXPECT_TRUE(TranscriptionResult().allWords().empty());
}

TEST(TranscriptionSegmentTest, EqualityAndHashCoverEveryField) {
  const TranscriptionSegment base = sampleSegment();
  // Each entry changes one thing from the base, including the fields inside a word, so the name in
  // a failure message tells which field equality or hashing ignores. A new field needs an entry
  // here to be covered.
  const std::pair<const char*, std::function<void(TranscriptionSegment&)>> changes[] = {
      {"id", [](auto& s) { s.id = 4; }},
      {"seek", [](auto& s) { s.seek = 1; }},
      {"start", [](auto& s) { s.start = 30.01f; }},
      {"end", [](auto& s) { s.end = 32.4f; }},
      {"text", [](auto& s) { s.text = " Hello World"; }},
      {"tokens", [](auto& s) { s.tokens.pop_back(); }},
      {"tokenLogProbs", [](auto& s) { s.tokenLogProbs[1] = {{2425, -0.26f}}; }},
      {"temperature", [](auto& s) { s.temperature = 0.4f; }},
      {"avgLogprob", [](auto& s) { s.avgLogprob = -0.5f; }},
      {"compressionRatio", [](auto& s) { s.compressionRatio = 1.9f; }},
      {"noSpeechProb", [](auto& s) { s.noSpeechProb = 0.02f; }},
      {"word text", [](auto& s) { (*s.words)[0].word = " hello"; }},
      {"word tokens", [](auto& s) { (*s.words)[0].tokens = {501}; }},
      {"word start", [](auto& s) { (*s.words)[1].start = 31.5f; }},
      {"word end", [](auto& s) { (*s.words)[1].end = 32.0f; }},
      {"word probability", [](auto& s) { (*s.words)[1].probability = 0.5f; }},
      {"absent words", [](auto& s) { s.words.reset(); }},
  };
  std::hash<TranscriptionSegment> hash;
  // Two separately built but equal segments must hash alike, otherwise lookups in hashed
  // containers would miss.
  EXPECT_EQ(hash(base), hash(sampleSegment()));
  for (const auto& [name, change] : changes) {
    TranscriptionSegment changed = base;
    change(changed);
    EXPECT_NE(changed, base) << name;
    // Hashes may collide in general. The test only asks that these particular changes do not.
    EXPECT_NE(hash(changed), hash(base)) << name;
  }
  // The two differ only in having no word list or an empty one, and both equality and hash must
  // keep that difference.
  TranscriptionSegment absent, empty;
  empty.words.emplace();
  EXPECT_NE(absent, empty);
  EXPECT_NE(hash(absent), hash(empty));
  // Duration is end minus start: 32.5 - 30 for the segment, 32.5 - 31 for its second word.
  EXPECT_FLOAT_EQ(base.duration(), 2.5f);
  EXPECT_FLOAT_EQ((*base.words)[1].duration(), 1.5f);
}

TEST(TranscriptionSegmentTest, JSONKeysInFieldOrderWithTokenIdKeys) {
  TranscriptionSegment segment = sampleSegment();
  JSON json = segment;
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"id", "seek", "start", "end", "text", "tokens", "tokenLogProbs",
                                                    "temperature", "avgLogprob", "compressionRatio", "noSpeechProb",
                                                    "words"}));
  // JSON object keys are strings, so the integer token id is written as text and has to be parsed
  // back when reading.
  EXPECT_EQ(json["tokenLogProbs"][1].dump(), R"({"2425":-0.25})");
  // Floats are written in their shortest decimal form.
  EXPECT_EQ(json["temperature"].dump(), "0.2");
  // Widened to a double first, this float would print as -0.44999998807907104.
  EXPECT_EQ(json["avgLogprob"].dump(), "-0.45");
  EXPECT_EQ(keysOf(json["words"][0]), (std::vector<std::string>{"word", "tokens", "start", "end", "probability"}));

  // A missing list leaves the key out and an empty one writes [], which lets a reader restore the
  // exact state.
  segment.words.reset();
  EXPECT_FALSE(JSON(segment).contains("words"));
  segment.words.emplace();
  EXPECT_EQ(JSON(segment)["words"].dump(), "[]");
}

TEST(TranscriptionSegmentTest, JSONReadsBackToAnEqualValue) {
  TranscriptionSegment withWords = sampleSegment();
  TranscriptionSegment withoutWords = sampleSegment();
  withoutWords.words.reset();
  TranscriptionSegment emptyWords = sampleSegment();
  emptyWords.words.emplace();
  // Covers a filled, a missing and an empty word list, since equality tells them apart.
  for (const auto& segment : {withWords, withoutWords, emptyWords})
    EXPECT_EQ(decodeJSON<TranscriptionSegment>(JSON(segment).dump()), segment);
  WordTiming single = word(" héllo", 0.125f, 0.5f);
  EXPECT_EQ(decodeJSON<WordTiming>(JSON(single).dump()), single);
}

TEST(TranscriptionResultTest, ResultJSONWritesNullSeekTimeAndReadsBack) {
  TranscriptionResult result(" Hello world", {sampleSegment(), sampleSegment()}, "en", distinctTimings());
  JSON json = result;
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"text", "segments", "language", "timings", "seekTime"}));
  // The key is written even when there is no value. The plain struct tested further down leaves it
  // out instead.
  EXPECT_TRUE(json["seekTime"].is_null());

  for (std::optional<float> seekTime : {std::optional<float>(), std::optional<float>(12.5f)}) {
    result.seekTime.set(seekTime);
    // Decoding from indented text also shows that white space in the file does not matter.
    auto read = decodeJSON<std::shared_ptr<TranscriptionResult>>(JSON(result).dump(2));
    EXPECT_EQ(read->text.get(), result.text.get());
    EXPECT_EQ(read->segments.get(), result.segments.get());
    EXPECT_EQ(read->language.get(), result.language.get());
    EXPECT_EQ(read->timings.get(), result.timings.get());
    EXPECT_EQ(read->seekTime.get(), seekTime);
  }

  // Null is accepted for this key but its absence is not, so a reader cannot mistake a truncated
  // object for a result without a seek time.
  json.erase("seekTime");
  try {
    (void)fromJSON<std::shared_ptr<TranscriptionResult>>(json);
    ADD_FAILURE() << "a result without the seekTime key was accepted";
  } catch (const JSONDecodingError& error) {
    EXPECT_EQ(error.kind(), JSONDecodingError::Kind::keyNotFound);
  }
}

TEST(TranscriptionResultTest, StructJSONLeavesOutAbsentSeekTime) {
  TranscriptionResultStruct value{" Hello", {sampleSegment()}, "de", distinctTimings(), std::nullopt};
  JSON json = value;
  // Without a value the key disappears, and reading the shorter object back still gives an equal
  // struct.
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"text", "segments", "language", "timings"}));
  EXPECT_EQ(decodeJSON<TranscriptionResultStruct>(json.dump()), value);
  value.seekTime = 3.5f;
  EXPECT_EQ(JSON(value)["seekTime"], 3.5);
  EXPECT_EQ(decodeJSON<TranscriptionResultStruct>(JSON(value).dump()), value);
}

TEST(TranscriptionResultTest, MalformedJSONNamesThePathAtFault) {
  // Holds one way of damaging a valid result and the full message expected for it.
  struct Row {
    const char* name;
    std::function<void(JSON&)> spoil;
    const char* message;
  };
  // A missing key is reported at the object that lacks it, with the key named in the text, so a
  // word without start points at words[0]. A value of the wrong type is reported at the value
  // itself, so its own key ends the path, as in tokenLogProbs[0].50364. The last row is a valid
  // double that is too large for a float, and it must be refused instead of becoming infinity.
  const Row rows[] = {
      {"word without start", [](JSON& j) { j["segments"][1]["words"][0].erase("start"); },
       "Invalid JSON at segments[1].words[0]: No value associated with key \"start\"."},
      {"token id key not a number", [](JSON& j) { j["segments"][0]["tokenLogProbs"][2] = {{"abc", -1.0}}; },
       "Invalid JSON at segments[0].tokenLogProbs[2]: Key \"abc\" is not a token id."},
      {"log probability not a number", [](JSON& j) { j["segments"][0]["tokenLogProbs"][0]["50364"] = "x"; },
       "Invalid JSON at segments[0].tokenLogProbs[0].50364: Expected a number but found string."},
      {"segments not an array", [](JSON& j) { j["segments"] = JSON::object(); },
       "Invalid JSON at segments: Expected an array but found object."},
      {"timings missing a key", [](JSON& j) { j["timings"].erase("encoding"); },
       "Invalid JSON at timings: No value associated with key \"encoding\"."},
      {"seekTime not a number", [](JSON& j) { j["seekTime"] = true; },
       "Invalid JSON at seekTime: Expected a number but found boolean."},
      {"float out of range", [](JSON& j) { j["segments"][0]["start"] = 1e300; },
       "Invalid JSON at segments[0].start: Number 1e+300 does not fit in the floating-point type."},
  };
  TranscriptionResult result("", {sampleSegment(), sampleSegment()}, "en", {});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Encoded afresh for each row, so the damage from one does not reach the next.
    JSON json = result;
    row.spoil(json);
    try {
      (void)fromJSON<std::shared_ptr<TranscriptionResult>>(json);
      ADD_FAILURE() << "accepted";
    } catch (const JSONDecodingError& error) {
      // Compares the characters, since what returns a C string and comparing pointers would not
      // test the text.
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

TEST(TranscriptionResultTest, PropertiesUpdateIndependentlyUnderConcurrentReaders) {
  TranscriptionResult result("start", {}, "en", {});
  // Each write stores 64 copies of one letter, so any text assembled from two different writes
  // would contain at least two letters.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) result.text.set(std::string(64, static_cast<char>('a' + i % 26)));
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      std::string text = result.text.get();
      // A torn read would mix letters.
      if (text != "start") {
        EXPECT_EQ(text, std::string(64, text.front()));
      }
    }
  });
  // Both threads refer to the local result, so they must finish before it is read for the last
  // time or goes out of scope.
  writer.join();
  reader.join();
  // The last write has i = 1999, and 1999 % 26 is 23, so the final letter is x.
  EXPECT_EQ(result.text.get(), std::string(64, static_cast<char>('a' + 1999 % 26)));
}

TEST(TranscriptionStateTest, Descriptions) {
  EXPECT_EQ(description(TranscriptionState::convertingAudio), "Converting Audio");
  EXPECT_EQ(description(TranscriptionState::transcribing), "Transcribing");
  EXPECT_EQ(description(TranscriptionState::finished), "Finished");
}

}  // namespace
}  // namespace veltran
