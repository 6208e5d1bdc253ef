/*
 * Checks the SRT, VTT and JSON writers by running them against a fresh temporary directory and
 * comparing what they leave there. The fixture creates that directory before a test and deletes it
 * afterwards, while small helpers build segments and read files back. Subtitle tests go through
 * written, which turns a failed write into a test failure. The JSON and failure tests inspect the
 * returned variant themselves: it holds either a file URL or an error. Listing the directory
 * afterwards shows whether a write left a stray file.
 */
#include "engine/results/ResultWriters.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "engine-support/base/UUID.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, so the comparisons see the exact bytes. A
// file that cannot be opened reads as empty text.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Directory iteration has no specified order, hence the sort. Subdirectories are listed by name
// but not entered.
std::vector<std::string> entriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Leaving words out gives a segment with no word list, which is a different state from one with an
// empty list.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
  TranscriptionSegment s;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  s.words = std::move(words);
  return s;
}

WordTiming word(std::string text, float start, float end) { return {std::move(text), {7}, start, end, 0.5f}; }

class ResultWritersTest : public ::testing::Test {
 protected:
  // The UUID keeps concurrent runs apart, and the space in the name makes the URL test exercise
  // percent-escaping.
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("veltran writers " + quorvane::UUID().uuidString());
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Writes with the writer and answers the file's content; fails the test when the write fails.
  std::string written(const ResultWriting& writer, const TranscriptionResult& result, const char* extension) {
    auto outcome = writer.write(result, "out");
    // ADD_FAILURE records the failure without leaving the function, so an explicit return is
    // needed before the file is read.
    if (auto* error = std::get_if<ResultWriterError>(&outcome)) {
      ADD_FAILURE() << error->message;
      return {};
    }
    // Reads from the fixture's directory, so the caller must have built the writer on that same
    // directory.
    return readFile(directory_ / (std::string("out") + extension));
  }

  fs::path directory_;
};

TEST_F(ResultWritersTest, FormatTimeTruncatesEveryPart) {
  WriteSRT writer("/tmp");
  // Hours are printed when alwaysIncludeHours is set or the time reaches an hour; marker separates
  // seconds from milliseconds.
  struct Row {
    float seconds;
    bool alwaysIncludeHours;
    const char* marker;
    const char* expected;
  };
  // Truncation means 1.9999 gives 00:01.999 and not 00:02.000. Negative and not-a-number times
  // become zero, and huge ones stop at 277777:46:40, which is 1,000,000,000 seconds.
  const Row rows[] = {
      {3725.5f, true, ",", "01:02:05,500"},  {65.25f, false, ".", "01:05.250"},
      {3600.0f, false, ".", "01:00:00.000"}, {1.9999f, false, ".", "00:01.999"},
      {0.0f, true, ",", "00:00:00,000"},     {59.999f, false, ".", "00:59.999"},
      {36000.125f, false, ".", "10:00:00.125"},
      // Times of a damaged result (a hand-edited JSON file, say) stay printable instead of overflowing.
      {-5.0f, true, ",", "00:00:00,000"},    {std::nanf(""), false, ".", "00:00.000"},
      {3.7e22f, true, ",", "277777:46:40,000"}, {INFINITY, false, ".", "277777:46:40.000"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(writer.formatTime(row.seconds, row.alwaysIncludeHours, row.marker), row.expected) << row.seconds;
  // The cue number is printed as passed in, and the text keeps its leading space. SRT shows the
  // hours even at zero, whereas the VTT line below drops them.
  EXPECT_EQ(writer.formatSegment(12, 0, 2.5f, " Hi"), "12\n00:00:00,000 --> 00:00:02,500\n Hi\n\n");
  EXPECT_EQ(writer.formatTiming(0, 2.5f, " Hi"), "00:00.000 --> 00:02.500\n Hi\n\n");
}

TEST_F(ResultWritersTest, OneSegmentWithoutWords) {
  TranscriptionResult result(" Hi", {segment(0, 2.5f, " Hi")}, "en", {});
  EXPECT_EQ(written(WriteSRT(directory_.string()), result, ".srt"), "1\n00:00:00,000 --> 00:00:02,500\n Hi\n\n");
  EXPECT_EQ(written(WriteVTT(directory_.string()), result, ".vtt"), "WEBVTT\n\n00:00.000 --> 00:02.500\n Hi\n\n");
}

TEST_F(ResultWritersTest, WordCuesWhenSegmentsHaveWords) {
  // A segment with words gives one cue per word; an empty list or no list falls back to one cue
  // for the whole segment. SRT numbers count cues, not segments: three words, then " Four" and "
  // Five", make 1 to 5.
  TranscriptionResult result(
      "", {segment(0, 1.5f, " One two three", std::vector<WordTiming>{word(" One", 0, 0.5f), word(" two", 0.5f, 1.0f),
                                                                      word(" three", 1.0f, 1.5f)}),
           segment(1.5f, 2.0f, " Four", std::vector<WordTiming>{}), segment(3600, 3601.25f, " Five")},
      "en", {});
  EXPECT_EQ(written(WriteSRT(directory_.string()), result, ".srt"),
            "1\n00:00:00,000 --> 00:00:00,500\n One\n\n"
            "2\n00:00:00,500 --> 00:00:01,000\n two\n\n"
            "3\n00:00:01,000 --> 00:00:01,500\n three\n\n"
            "4\n00:00:01,500 --> 00:00:02,000\n Four\n\n"
            "5\n01:00:00,000 --> 01:00:01,250\n Five\n\n");
  EXPECT_EQ(written(WriteVTT(directory_.string()), result, ".vtt"),
            "WEBVTT\n\n"
            "00:00.000 --> 00:00.500\n One\n\n"
            "00:00.500 --> 00:01.000\n two\n\n"
            "00:01.000 --> 00:01.500\n three\n\n"
            "00:01.500 --> 00:02.000\n Four\n\n"
            "01:00:00.000 --> 01:00:01.250\n Five\n\n");
}

TEST_F(ResultWritersTest, ResultWithoutSegments) {
  // With no cues the SRT file is empty, while VTT still carries its header.
  TranscriptionResult result("", {}, "en", {});
  EXPECT_EQ(written(WriteSRT(directory_.string()), result, ".srt"), "");
  EXPECT_EQ(written(WriteVTT(directory_.string()), result, ".vtt"), "WEBVTT\n\n");
}

TEST_F(ResultWritersTest, JSONFileReadsBackAndAnswersItsURL) {
  TranscriptionSegment first = segment(0, 2.5f, " Hi", std::vector<WordTiming>{word(" Hi", 0, 2.5f)});
  first.tokens = {50364, 2421};
  first.tokenLogProbs = {{{50364, -0.5f}}, {{2421, -0.125f}}};
  // The old file is written in a scope of its own, so its stream is flushed and closed before the
  // writer replaces the content.
  TranscriptionResult result(" Hi", {first, segment(2.5f, 4, " there")}, "en", {}, 4.0f);
  { std::ofstream(directory_ / "out.json") << "old content"; }

  auto outcome = WriteJSON(directory_.string()).write(result, "out");
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << std::get<ResultWriterError>(outcome).message;
  std::string url = std::get<std::string>(outcome);
  std::string escapedDirectory;
  // Only spaces are escaped here, so the expected URL relies on the temporary path holding no
  // other character that needs escaping.
  for (char c : directory_.string()) escapedDirectory += c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_EQ(url, "file://" + escapedDirectory + "/out.json");

  std::string content = readFile(directory_ / "out.json");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check on key order and two-space indentation.
  EXPECT_EQ(content.rfind("{\n  \"text\": \" Hi\",\n  \"segments\": [", 0), 0u) << content.substr(0, 80);
  auto read = decodeJSON<std::shared_ptr<TranscriptionResult>>(content);
  EXPECT_EQ(read->text.get(), result.text.get());
  EXPECT_EQ(read->segments.get(), result.segments.get());
  EXPECT_EQ(read->language.get(), result.language.get());
  EXPECT_EQ(read->timings.get(), result.timings.get());
  EXPECT_EQ(read->seekTime.get(), 4.0f);
  EXPECT_EQ(entriesOf(directory_), std::vector<std::string>{"out.json"});
}

TEST_F(ResultWritersTest, RelativeDirectoryGivesAnAbsoluteURL) {
  // The working directory belongs to the whole process. It is restored before the assertions,
  // since a failing ASSERT returns from the test at once.
  fs::path previous = fs::current_path();
  fs::current_path(directory_);
  fs::create_directory("relative");
  TranscriptionResult result("", {}, "en", {});
  auto outcome = WriteVTT("relative").write(result, "name");
  fs::current_path(previous);
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  // Eight characters cover the scheme plus the first slash of an absolute path.
  EXPECT_EQ(std::get<std::string>(outcome).substr(0, 8), "file:///");
  EXPECT_NE(std::get<std::string>(outcome).find("/relative/name.vtt"), std::string::npos);
}

TEST_F(ResultWritersTest, FailuresAreAnsweredAndLeaveNoFileBehind) {
  TranscriptionResult result(" Hi", {segment(0, 1, " Hi")}, "en", {});
  fs::path missing = directory_ / "missing";
  std::vector<std::unique_ptr<ResultWriting>> writers;
  writers.push_back(std::make_unique<WriteJSON>(missing.string()));
  writers.push_back(std::make_unique<WriteSRT>(missing.string()));
  writers.push_back(std::make_unique<WriteVTT>(missing.string()));
  for (const auto& writer : writers) {
    auto outcome = writer->write(result, "out");
    ASSERT_TRUE(std::holds_alternative<ResultWriterError>(outcome));
    const auto& error = std::get<ResultWriterError>(outcome);
    // Comparing with std::errc goes through the portable error condition, so the test does not
    // depend on a platform's own error number.
    EXPECT_EQ(error.code, std::errc::no_such_file_or_directory);
    EXPECT_NE(error.message.find(missing.string()), std::string::npos) << error.message;
  }
  // The writers report a missing directory instead of creating it.
  EXPECT_FALSE(fs::exists(missing));

  // The target is a directory: the rename fails after the bytes were written, and the temporary file goes.
  fs::create_directories(directory_ / "out.srt" / "inside");
  auto outcome = WriteSRT(directory_.string()).write(result, "out");
  EXPECT_TRUE(std::holds_alternative<ResultWriterError>(outcome));
  EXPECT_EQ(entriesOf(directory_), std::vector<std::string>{"out.srt"});
  EXPECT_TRUE(fs::is_directory(directory_ / "out.srt"));
}

TEST_F(ResultWritersTest, JSONOfANumberThatJSONCannotHoldFails) {
  TranscriptionSegment bad = segment(0, 1, " Hi");
  bad.compressionRatio = std::numeric_limits<float>::infinity();
  // The good segment comes first, so the index in the message proves that the path points at the
  // second one.
  TranscriptionResult result(" Hi", {segment(0, 1, " ok"), bad}, "en", {});
  auto outcome = WriteJSON(directory_.string()).write(result, "out");
  ASSERT_TRUE(std::holds_alternative<ResultWriterError>(outcome));
  EXPECT_EQ(std::get<ResultWriterError>(outcome).message,
            "Unable to encode the result as JSON: the number at segments[1].compressionRatio is not finite");
  // Encoding fails before anything remains on disk, neither a target nor a temporary file.
  EXPECT_TRUE(entriesOf(directory_).empty());
}

}  // namespace
}  // namespace veltran
