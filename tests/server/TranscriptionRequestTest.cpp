// How a request's form fields become what the server transcribes: the OpenAI API's names and defaults,
// the server's own decoding options underneath, and a 400 naming the field for anything wrong.
#include <gtest/gtest.h>

#include "server/ApiError.h"
#include "server/TranscriptionRequest.h"
#include "support/TestProcess.h"

namespace {

using namespace veltran::server;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each field goes in as one whole part: a null file name marks a plain field, and offset 0 starts
// a part. The audio is just the four bytes "fLaC", since reading a request decodes nothing.
// Leaving the file out gives the case of a missing upload.
UploadForm formOf(const std::filesystem::path& spool, const Fields& fields, bool withFile = true) {
  UploadForm form(spool);
  for (const auto& [name, value] : fields) form.receive(name, nullptr, value, 0);
  if (withFile) form.receive("file", "talk.flac", "fLaC", 0);
  return form;
}

TEST(TranscriptionRequestTest, ReadsTheFieldsOverTheServersOptions) {
  testsupport::TemporaryFolder spool;
  // These values stand for the server's own settings, so the checks below can tell an inherited
  // option from one that the request set.
  veltran::cli::DecodingFlags server;
  server.options.sampleLength = 24;
  server.options.temperature = 0.2f;

  // The second argument picks the task: false gives "transcribe" here, true gives "translate"
  // below.
  TranscriptionRequest defaults = readTranscriptionRequest(formOf(spool.path(), {{"model", "whisper-1"}}), false, server);
  EXPECT_EQ(defaults.model, "whisper-1");
  EXPECT_EQ(defaults.format, ResponseFormat::json);
  EXPECT_TRUE(defaults.segments);
  EXPECT_FALSE(defaults.words);
  EXPECT_FALSE(defaults.stream);
  EXPECT_EQ(defaults.fileName, "talk.flac");
  EXPECT_EQ(defaults.decoding.task, "transcribe");
  EXPECT_FLOAT_EQ(defaults.decoding.options.temperature, 0.2f);
  EXPECT_EQ(defaults.decoding.options.sampleLength, 24);
  EXPECT_FALSE(defaults.decoding.options.wordTimestamps);

  TranscriptionRequest asked = readTranscriptionRequest(
      formOf(spool.path(), {{"model", "tiny"},
                            {"language", "German"},
                            {"prompt", "Grüße"},
                            {"temperature", "0"},
                            {"response_format", "verbose_json"},
                            {"timestamp_granularities[]", "word"},
                            {"stream", "true"}}),
      true, server);
  EXPECT_EQ(asked.format, ResponseFormat::verboseJson);
  EXPECT_EQ(asked.decoding.task, "translate");
  EXPECT_EQ(asked.decoding.language, "German");
  EXPECT_EQ(asked.decoding.prompt, "Grüße");
  // A temperature of "0" was sent, so it must replace the server's 0.2 and not be taken for a
  // field that is absent.
  EXPECT_FLOAT_EQ(asked.decoding.options.temperature, 0.0f);
  EXPECT_TRUE(asked.words);
  EXPECT_FALSE(asked.segments) << "only the word granularity was asked for";
  EXPECT_TRUE(asked.decoding.options.wordTimestamps);
  EXPECT_TRUE(asked.stream);
  // The form sent nothing for the sample length, so the server's 24 survives next to the fields
  // that were overridden.
  EXPECT_EQ(asked.decoding.options.sampleLength, 24);
}

TEST(TranscriptionRequestTest, NamesTheFieldThatIsWrong) {
  testsupport::TemporaryFolder spool;
  struct Case {
    Fields fields;
    bool withFile;
    std::string param;
  };
  // Each case breaks one thing and names the field to blame. "0.5K" checks that the whole text
  // must be a number, not just its start. "nan" does parse as a number, but every ordered
  // comparison with it is false, so a plain test for negative values would let it through. The
  // granularity field is reported without its brackets.
  const std::vector<Case> cases = {
      {{{"model", "whisper-1"}}, false, "file"},
      {{{"language", "en"}}, true, "model"},
      {{{"model", ""}}, true, "model"},
      {{{"model", "whisper-1"}, {"response_format", "diarized_json"}}, true, "response_format"},
      {{{"model", "whisper-1"}, {"language", "xx"}}, true, "language"},
      {{{"model", "whisper-1"}, {"temperature", "hot"}}, true, "temperature"},
      {{{"model", "whisper-1"}, {"temperature", "0.5K"}}, true, "temperature"},
      {{{"model", "whisper-1"}, {"temperature", "-0.1"}}, true, "temperature"},
      {{{"model", "whisper-1"}, {"temperature", "nan"}}, true, "temperature"},
      {{{"model", "whisper-1"}, {"timestamp_granularities[]", "sentence"}}, true, "timestamp_granularities"},
      {{{"model", "whisper-1"}, {"stream", "yes please"}}, true, "stream"},
  };
  for (const auto& c : cases) {
    // The last field's value tells apart the cases that share a parameter, such as the four for
    // temperature.
    SCOPED_TRACE(c.param + " " + (c.fields.empty() ? "" : c.fields.back().second));
    try {
      readTranscriptionRequest(formOf(spool.path(), c.fields, c.withFile), false, {});
      ADD_FAILURE() << "accepted";
    } catch (const ApiError& error) {
      // An exception of another type is not caught here, so it ends the test as a failure instead
      // of passing for a refusal.
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.param(), c.param);
      EXPECT_EQ(error.type(), "invalid_request_error");
    }
  }
}

}  // namespace
