// The answers made of one transcription: every response format, verbose_json's segments and words by
// the granularities asked for, and the events of a stream adding up to its final text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/ResponseBodies.h"

namespace {

using namespace veltran;
using namespace veltran::server;

// Tokens and log probability are the same for each segment. Leaving out the words gives a segment
// without word timings, which is a different case from an empty list.
TranscriptionSegment segment(int64_t id, int64_t seek, float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
  TranscriptionSegment made;
  made.id = id;
  made.seek = seek;
  made.start = start;
  made.end = end;
  made.text = std::move(text);
  made.tokens = {10, 11};
  made.avgLogprob = -0.25f;
  made.words = std::move(words);
  return made;
}

class ResponseBodiesTest : public ::testing::Test {
 protected:
  // Two windows: the first segment with word timings, an empty one, a second window's segment.
  std::vector<TranscriptionSegment> segments_ = {
      segment(0, 0, 0.0f, 1.5f, " Hello world.", std::vector<WordTiming>{{" Hello", {10}, 0.0f, 0.5f, 0.9f},
                                                                             {" world.", {11}, 0.5f, 1.5f, 0.8f}}),
      segment(1, 0, 1.5f, 1.5f, ""),
      segment(2, 480000, 30.0f, 31.25f, " Second line."),
  };
  // Initialised from segments_, which must therefore stay declared above it. The text is the three
  // segment texts joined, with the leading space that the answers are expected to drop.
  TranscriptionResult result_{" Hello world. Second line.", segments_, "en", {}};
  ResponseBodies bodies_{nullptr};

  // The 31.5 is the audio's length in seconds, which comes back as the usage in json and as the
  // duration in verbose_json.
  HttpReply replyAs(ResponseFormat format, bool segments = true, bool words = false) {
    TranscriptionRequest request;
    request.format = format;
    request.segments = segments;
    request.words = words;
    request.decoding.task = "transcribe";
    return bodies_.reply(result_, request, 31.5);
  }
};

TEST_F(ResponseBodiesTest, WritesEachFormat) {
  struct Case {
    ResponseFormat format;
    std::string contentType;
    std::string body;
  };
  // JSON keys come out in alphabetical order, as nlohmann's default object sorts them. In srt and
  // vtt a segment with word timings becomes one cue per word, although the request did not ask for
  // words; a segment without them becomes one cue. The empty segment gets neither a cue nor a
  // number, so the second window's segment is cue 3. Cue texts keep their leading space.
  const std::vector<Case> cases = {
      {ResponseFormat::json, "application/json",
       R"({"text":"Hello world. Second line.","usage":{"seconds":31.5,"type":"duration"}})"},
      {ResponseFormat::text, "text/plain; charset=utf-8", "Hello world. Second line.\n"},
      {ResponseFormat::srt, "text/plain; charset=utf-8",
       "1\n00:00:00,000 --> 00:00:00,500\n Hello\n\n2\n00:00:00,500 --> 00:00:01,500\n world.\n\n"
       "3\n00:00:30,000 --> 00:00:31,250\n Second line.\n\n"},
      {ResponseFormat::vtt, "text/vtt; charset=utf-8",
       "WEBVTT\n\n00:00.000 --> 00:00.500\n Hello\n\n00:00.500 --> 00:01.500\n world.\n\n"
       "00:30.000 --> 00:31.250\n Second line.\n\n"},
  };
  for (const auto& c : cases) {
    HttpReply reply = replyAs(c.format);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, c.contentType);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(ResponseBodiesTest, VerboseJsonHoldsTheGranularitiesAskedFor) {
  nlohmann::json both = nlohmann::json::parse(replyAs(ResponseFormat::verboseJson, true, true).body);
  EXPECT_EQ(both["task"], "transcribe");
  EXPECT_EQ(both["language"], "english");
  EXPECT_EQ(both["duration"], 31.5);
  EXPECT_EQ(both["text"], "Hello world. Second line.");
  ASSERT_EQ(both["segments"].size(), 2u) << "the empty segment is left out";
  const auto& second = both["segments"][1];
  // Ids are counted anew over the segments written: this one was made with id 2 and becomes 1.
  EXPECT_EQ(second["id"], 1);
  // The segment holds 480000 samples; at 160 samples per 10 ms frame (16 kHz audio) that is 3000.
  EXPECT_EQ(second["seek"], 3000) << "in spectrogram frames of 10 ms";
  // The times and the log probability were picked to be exact in binary, so float values can be
  // compared with double literals without a tolerance.
  EXPECT_EQ(second["start"], 30.0);
  EXPECT_EQ(second["end"], 31.25);
  EXPECT_EQ(second["text"], " Second line.");
  EXPECT_EQ(second["tokens"], nlohmann::json::array({10, 11}));
  EXPECT_EQ(second["avg_logprob"], -0.25);
  // The helper does not set these three, so only their presence is checked.
  for (const char* key : {"temperature", "compression_ratio", "no_speech_prob"}) EXPECT_TRUE(second.contains(key));
  // Words lose their leading space and their probability, and the segment without timings adds
  // none. Parsed values are compared, so key order and spacing do not matter.
  EXPECT_EQ(both["words"], nlohmann::json::parse(R"([{"word":"Hello","start":0.0,"end":0.5},
                                                      {"word":"world.","start":0.5,"end":1.5}])"));

  // What was not asked for is missing altogether, rather than present as an empty list.
  nlohmann::json segmentsOnly = nlohmann::json::parse(replyAs(ResponseFormat::verboseJson, true, false).body);
  EXPECT_FALSE(segmentsOnly.contains("words"));
  nlohmann::json wordsOnly = nlohmann::json::parse(replyAs(ResponseFormat::verboseJson, false, true).body);
  EXPECT_FALSE(wordsOnly.contains("segments"));
  EXPECT_EQ(wordsOnly["words"].size(), 2u);
}

TEST_F(ResponseBodiesTest, StreamedDeltasAddUpToTheDoneText) {
  // Carries the text sent so far from one call to the next. While it is empty the leading space is
  // dropped, so the first delta is "Hello world."; the later " Second line." keeps its space,
  // which separates the two. The empty segment passed in the first call adds no event.
  std::string soFar;
  std::string events = bodies_.deltaEvents({segments_[0], segments_[1]}, soFar);
  events += bodies_.deltaEvents({segments_[2]}, soFar);
  // Built from the whole result and not from soFar, so the two texts agreeing below shows that the
  // deltas lost nothing.
  events += bodies_.doneEvent(result_);
  EXPECT_EQ(events,
            "data: {\"delta\":\"Hello world.\",\"type\":\"transcript.text.delta\"}\n\n"
            "data: {\"delta\":\" Second line.\",\"type\":\"transcript.text.delta\"}\n\n"
            "data: {\"text\":\"Hello world. Second line.\",\"type\":\"transcript.text.done\"}\n\n");
  EXPECT_EQ(soFar, "Hello world. Second line.");
  // Errors use the same "data:" framing, ended by a blank line, with code and param written as
  // null when the error has none.
  EXPECT_EQ(ResponseBodies::errorEvent(ApiError::serverError("boom")),
            "data: {\"error\":{\"code\":null,\"message\":\"boom\",\"param\":null,\"type\":\"server_error\"}}\n\n");
}

}  // namespace
