// veltran serve as its clients meet it: the real server process on a free loopback port, curl for the
// requests, a raw socket for clients that misbehave. Answers equal `veltran transcribe`'s texts for the
// same file and options; bad requests get the API's error body; a full queue answers 429; clients that
// leave mid-upload or mid-transcription stop the work and leave no upload behind; slow clients are cut
// off; signals stop the server with exit status 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/ServerTestSupport.h"
#include "support/HubServer.h"

using namespace clitest;
using namespace servertest;

namespace {

class ServeCommandTest : public SpokenSuite {
 protected:
  static void SetUpTestSuite() {
    if (!makeSuiteFolder("veltran-serve", {"curl"})) return;
    writeSpeech(path("hello.wav"), "Hello there, this is a test of the server.");
    makeMicroModel(path("model"));
    // Six minutes of speech: twelve windows, which keep a worker of slowServer() busy for longer than a
    // test watches it.
    testsupport::runProgram({"sox", path("hello.wav"), path("long.ogg"), "repeat", "150"});
    std::ofstream(path("not-audio.wav")) << "this is not audio";
  }
  // The server on the micro model, decoding as `transcribe(...)` does.
  static std::vector<std::string> serverArguments(const std::vector<std::string>& extra = {}) {
    return joined(joined({"--model-path", path("model")}, kKeepFirstDecoding), extra);
  }
  // The server on the micro model with the default decoding options and no window taken for silence:
  // each window of the random model fails the quality checks, and every fallback decodes at length.
  static std::vector<std::string> slowServer(const std::vector<std::string>& extra = {}) {
    return joined({"--model-path", path("model"), "--no-speech-threshold", "none"}, extra);
  }
  // A repository service that never sends the files of its models: a request for the model "tiny" of a
  // server using it holds a worker until it is cancelled.
  struct StalledRepository {
    testsupport::TemporaryFolder repositories;
    testsupport::TemporaryFolder downloads;
    testsupport::HubServer hub{repositories.path()};

    StalledRepository() {
      testsupport::writeSampleRepositories(repositories.path());
      hub.start();
      testsupport::HubServer::Switches stall;
      stall.stallFiles = true;
      hub.setSwitches(stall);
    }
    std::vector<std::string> serverArguments(const std::vector<std::string>& extra = {}) const {
      return joined(ServeCommandTest::serverArguments({"--endpoint", hub.endpoint(), "--download-base",
                                                       downloads.path().string()}),
                    extra);
    }
  };
  static std::vector<std::string> transcribe(const std::vector<std::string>& arguments) {
    return joined(joined({"transcribe", "--model-path", path("model")}, kKeepFirstDecoding), arguments);
  }
  // curl's arguments for a form post of `file` with the fields ("name=value").
  static std::vector<std::string> post(const std::string& url, const std::string& file,
                                       const std::vector<std::string>& fields = {"model=whisper-1"}) {
    std::vector<std::string> arguments = {url, "-F", "file=@" + file};
    for (const auto& field : fields) arguments.insert(arguments.end(), {"-F", field});
    return arguments;
  }
};

nlohmann::json errorOf(const Answer& answer) { return nlohmann::json::parse(answer.body).at("error"); }

TEST_F(ServeCommandTest, AnswersEveryFormatAsTranscribeWritesIt) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> fields;
    std::vector<std::string> transcribeArguments;
    bool jsonText;  // the answer is {"text": ...}, compared with the txt output
  };
  const std::vector<Case> cases = {
      {"transcriptions", {"model=whisper-1"}, {"--format", "txt"}, true},
      {"transcriptions", {"model=model", "response_format=text"}, {"--format", "txt"}, false},
      {"transcriptions", {"model=model", "response_format=srt"}, {"--format", "srt"}, false},
      {"transcriptions", {"model=model", "response_format=vtt"}, {"--format", "vtt"}, false},
      {"transcriptions",
       {"model=model", "response_format=srt", "timestamp_granularities[]=word"},
       {"--format", "srt", "--word-timestamps"},
       false},
      {"transcriptions",
       {"model=model", "response_format=text", "prompt=Hello there", "language=fr", "temperature=0"},
       {"--format", "txt", "--prompt", "Hello there", "--language", "French"},
       false},
      {"translations", {"model=model", "response_format=text"}, {"--format", "txt", "--task", "translate"}, false},
  };
  ServerProcess server(serverArguments());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.back());
    RunResult expected = veltran(transcribe(joined({path("hello.wav")}, c.transcribeArguments)));
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_FALSE(expected.out.empty());
    Answer answer = curl(post(server.url() + "/v1/audio/" + c.endpoint, path("hello.wav"), c.fields));
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (c.jsonText) EXPECT_EQ(nlohmann::json::parse(answer.body).at("text").get<std::string>() + "\n", expected.out);
    else EXPECT_EQ(answer.body, expected.out);
  }
}

TEST_F(ServeCommandTest, StreamsOneDeltaPerSegmentThenTheWholeText) {
  ServerProcess server(serverArguments());
  RunResult expected = veltran(transcribe({path("hello.wav"), "--format", "txt"}));
  ASSERT_EQ(expected.status, 0) << expected.err;
  Answer answer = curl(joined({"-N"}, post(server.url() + "/v1/audio/transcriptions", path("hello.wav"),
                                           {"model=model", "stream=true"})));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.headers.find("Content-Type: text/event-stream"), std::string::npos) << answer.headers;
  std::string deltas, done;
  size_t deltaCount = 0;
  for (const auto& line : lines(answer.body)) {
    if (line.empty()) continue;
    ASSERT_EQ(line.rfind("data: ", 0), 0u) << line;
    nlohmann::json event = nlohmann::json::parse(line.substr(6));
    if (event["type"] == "transcript.text.delta") {
      EXPECT_TRUE(done.empty()) << "a delta after the done event";
      deltas += event["delta"].get<std::string>();
      ++deltaCount;
    } else {
      EXPECT_EQ(event["type"], "transcript.text.done");
      done = event["text"];
    }
  }
  EXPECT_GE(deltaCount, 1u);
  EXPECT_EQ(done + "\n", expected.out);
  EXPECT_EQ(deltas, done);
}

TEST_F(ServeCommandTest, RefusesBadRequestsWithTheApiErrorBody) {
  const std::string transcriptions = "/v1/audio/transcriptions";
  const std::string truncatedForm =
      "--XX\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--XX\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF";
  struct Case {
    std::string what;
    std::vector<std::string> curlArguments;  // after the server's address
    int status;
    std::string param;    // "" when the error names none
    std::string message;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"unknown path", {"/v1/audio/speech"}, 404, "", "Invalid URL (GET /v1/audio/speech)"},
      {"wrong method", {transcriptions}, 405, "", "use POST"},
      {"bad audio", post(transcriptions, path("not-audio.wav")), 400, "file", "not-audio.wav: Invalid data"},
      {"cut-short form",
       {transcriptions, "-H", "Content-Type: multipart/form-data; boundary=XX", "--data-binary", truncatedForm},
       400, "", "malformed or cut short"},
      {"not a form", {transcriptions, "-d", "model=whisper-1"}, 400, "", "multipart/form-data"},
      {"no file", {transcriptions, "-F", "model=whisper-1"}, 400, "file", "no \"file\""},
      {"no model", post(transcriptions, path("hello.wav"), {"language=en"}), 400, "model", "no \"model\""},
      {"path as model", post(transcriptions, path("hello.wav"), {"model=../../etc"}), 404, "model", "does not exist"},
      {"unknown format", post(transcriptions, path("hello.wav"), {"model=whisper-1", "response_format=xml"}), 400,
       "response_format", "xml"},
      {"temperature", post(transcriptions, path("hello.wav"), {"model=whisper-1", "temperature=1.5"}), 400,
       "temperature", "from 0 to 1"},
      {"language", post(transcriptions, path("hello.wav"), {"model=whisper-1", "language=klingon"}), 400, "language",
       "klingon"},
      {"granularity", post(transcriptions, path("hello.wav"), {"model=whisper-1", "timestamp_granularities[]=char"}),
       400, "timestamp_granularities", "char"},
  };
  ServerProcess server(serverArguments());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = c.curlArguments;
    arguments[0] = server.url() + arguments[0];
    Answer answer = curl(arguments);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    nlohmann::json error = errorOf(answer);
    EXPECT_NE(error.at("message").get<std::string>().find(c.message), std::string::npos) << answer.body;
    EXPECT_EQ(error.at("param"), c.param.empty() ? nlohmann::json() : nlohmann::json(c.param));
    EXPECT_TRUE(error.at("type").is_string());
    EXPECT_TRUE(error.contains("code"));
  }
  EXPECT_NE(curl({server.url() + transcriptions}).headers.find("Allow: POST"), std::string::npos);
  // The server's own log names what was asked and answered, and nothing of the upload; a path cannot
  // add lines to it.
  EXPECT_EQ(curl({server.url() + "/v1/x%0Afake%20line"}).status, 404);
  EXPECT_NE(server.log().find("POST /v1/audio/transcriptions 400"), std::string::npos) << server.log();
  EXPECT_EQ(server.log().find("this is not audio"), std::string::npos);
  EXPECT_EQ(server.log().find("\nfake line"), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(ServeCommandTest, RefusesAnUploadAboveTheLimitBeforeReadingIt) {
  ServerProcess server(serverArguments({"--max-upload-mb", "1"}));
  // Headers that announce 5 GB, and no body at all: the answer cannot wait for the body.
  RawClient client(server.port());
  client.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\n"
              "Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: 5000000000\r\n\r\n");
  auto [answer, closed] = client.readUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("file_too_large"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  // A body of unannounced length is cut off once it passes the limit.
  std::ofstream(path("two-megabytes.bin")) << std::string(2 * 1024 * 1024, 'x');
  Answer chunked = curl({server.url() + "/v1/audio/transcriptions", "-H", "Transfer-Encoding: chunked", "-F",
                         "model=whisper-1", "-F", "file=@" + path("two-megabytes.bin")});
  EXPECT_NE(chunked.status, 200);
  EXPECT_EQ(server.metric("veltran_transcriptions_total"), 0);
}

TEST_F(ServeCommandTest, RequiresTheApiKeyFromAFileOrTheEnvironment) {
  std::ofstream(path("key")) << "s3cret-key\n";
  struct Case {
    std::string what;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no key", {}, 401},
      {"wrong key", {"Authorization: Bearer s3cret-kez"}, 401},
      {"key as a prefix", {"Authorization: Bearer s3cret"}, 401},
      {"another scheme", {"Authorization: Basic s3cret-key"}, 401},
      {"the key", {"Authorization: Bearer s3cret-key"}, 200},
  };
  ServerProcess fromFile(serverArguments({"--api-key-file", path("key")}));
  ServerProcess fromEnvironment(serverArguments(), {"VELTRAN_API_KEY=s3cret-key"});
  for (const ServerProcess* server : {&fromFile, &fromEnvironment}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> arguments = post(server->url() + "/v1/audio/transcriptions", path("hello.wav"));
      for (const auto& header : c.headers) arguments.insert(arguments.end(), {"-H", header});
      Answer answer = curl(arguments);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (c.status == 401) {
        EXPECT_EQ(errorOf(answer).at("code"), "invalid_api_key");
      }
    }
    EXPECT_EQ(curl({server->url() + "/health"}).status, 401);
    EXPECT_EQ(server->log().find("s3cret"), std::string::npos) << server->log();
  }
}

TEST_F(ServeCommandTest, AFullQueueAnswers429WithRetryAfter) {
  StalledRepository repository;
  Answer waiting;
  // Made before the server, so that a failed assertion ends the server first and then joins the client.
  std::optional<std::jthread> second;
  ServerProcess server(repository.serverArguments({"--workers", "1", "--max-queue", "1"}));
  const std::string transcriptions = server.url() + "/v1/audio/transcriptions";
  pid_t holding = testsupport::startProgram(
      joined({"curl", "-s"}, post(transcriptions, path("hello.wav"), {"model=tiny"})));
  ASSERT_TRUE(eventually([&] { return server.metric("veltran_transcriptions_running") == 1; })) << server.log();
  // The waiting request fails at once when its turn comes.
  second.emplace([&] { waiting = curl(post(transcriptions, path("not-audio.wav"))); });
  ASSERT_TRUE(eventually([&] { return server.metric("veltran_queue_length") == 1; })) << server.log();

  Answer refused = curl(post(transcriptions, path("hello.wav")));
  EXPECT_EQ(refused.status, 429) << refused.body << server.log();
  EXPECT_NE(refused.headers.find("Retry-After: "), std::string::npos) << refused.headers;
  EXPECT_EQ(errorOf(refused).at("code"), "rate_limit_exceeded");

  testsupport::stopProgram(holding);  // its client leaves: the download stops, the next request runs
  second.reset();
  EXPECT_EQ(waiting.status, 400) << waiting.body;
  EXPECT_EQ(server.metric("veltran_transcriptions_cancelled_total"), 1);
  EXPECT_EQ(server.metric("veltran_http_requests_total{code=\"429\"}"), 1);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(ServeCommandTest, AClientLeavingMidTranscriptionStopsItAndItsUploadIsGone) {
  testsupport::TemporaryFolder spool("veltran-serve-spool");
  ServerProcess server(slowServer(), {"TMPDIR=" + spool.path().string()});
  pid_t client = testsupport::startProgram(
      joined({"curl", "-s"}, post(server.url() + "/v1/audio/transcriptions", path("long.ogg"))));
  ASSERT_TRUE(eventually([&] { return server.metric("veltran_transcriptions_running") == 1; })) << server.log();
  EXPECT_FALSE(server.openFilesIn(spool.path()).empty()) << "the upload is spooled into TMPDIR";
  testsupport::stopProgram(client);
  ASSERT_TRUE(eventually([&] { return server.metric("veltran_transcriptions_cancelled_total") == 1; }))
      << server.log();
  EXPECT_EQ(server.metric("veltran_transcriptions_running"), 0);
  EXPECT_EQ(server.metric("veltran_transcriptions_total"), 0);
  EXPECT_TRUE(eventually([&] { return server.openFilesIn(spool.path()).empty(); }));
  EXPECT_TRUE(fs::is_empty(spool.path()));
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(ServeCommandTest, AClientLeavingMidUploadLeavesNothingBehind) {
  testsupport::TemporaryFolder spool("veltran-serve-spool");
  ServerProcess server(serverArguments(), {"TMPDIR=" + spool.path().string()});
  pid_t uploading = testsupport::startProgram(
      joined({"curl", "-s", "--limit-rate", "20k"}, post(server.url() + "/v1/audio/transcriptions", path("long.ogg"))));
  ASSERT_TRUE(eventually([&] { return server.openFilesIn(spool.path()).size() == 1; }));
  testsupport::stopProgram(uploading);
  EXPECT_TRUE(eventually([&] { return server.openFilesIn(spool.path()).empty(); }));
  EXPECT_TRUE(fs::is_empty(spool.path()));
  EXPECT_EQ(server.metric("veltran_transcriptions_total"), 0);
  EXPECT_EQ(curl({server.url() + "/health"}).status, 200);
}

TEST_F(ServeCommandTest, SlowClientsAreCutOffAtTheTimeLimits) {
  ServerProcess server(serverArguments({"--header-timeout", "1", "--body-timeout", "1"}));
  struct Case {
    std::string what;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"headers never end", "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\nContent-Ty"},
      {"body never ends",
       "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=XX\r\n"
       "Content-Length: 1000\r\n\r\n--XX\r\n"},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port());
    if (!c.sent.empty()) client.send(c.sent);
    const auto start = Clock::now();
    // Meanwhile the server answers others at once.
    EXPECT_EQ(curl({server.url() + "/health"}).status, 200);
    auto [answer, closed] = client.readUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(ServeCommandTest, SignalsStopTheServerWithExitStatusZero) {
  ServerProcess idle(serverArguments());
  EXPECT_EQ(idle.stop(SIGINT), 0) << idle.log();

  StalledRepository repository;
  Answer answer;
  std::optional<std::jthread> client;  // joined after the server is gone, whatever fails
  ServerProcess busy(repository.serverArguments());
  client.emplace(
      [&] { answer = curl(post(busy.url() + "/v1/audio/transcriptions", path("hello.wav"), {"model=tiny"})); });
  ASSERT_TRUE(eventually([&] { return busy.metric("veltran_transcriptions_running") == 1; })) << busy.log();
  const auto start = Clock::now();
  EXPECT_EQ(busy.stop(SIGTERM), 0) << busy.log();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  client.reset();
  // The work outlasted the time running work is given: it was cancelled, and its client told so.
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(errorOf(answer).at("code"), "unavailable");
}

TEST_F(ServeCommandTest, LoadsANamedModelOnDemandAndKeepsTheMostRecentlyUsed) {
  // A model already in the download base, put there by `veltran download --model tiny`.
  testsupport::TemporaryFolder repositories("veltran-serve-repositories");
  fs::path published = repositories.path() / "quorvaneinc/veltran-coreml/openai_whisper-tiny";
  fs::create_directories(published.parent_path());
  fs::copy(path("model"), published, fs::copy_options::recursive);
  testsupport::TemporaryFolder downloads("veltran-serve-downloads");
  {
    testsupport::HubServer hub{repositories.path()};
    hub.start();
    RunResult fetched =
        veltran({"download", "--model", "tiny", "--download-base", downloads.path().string(), "--endpoint", hub.endpoint()});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
  }
  // No repository service answers at that address: a model not on disk cannot be fetched.
  ServerProcess server(serverArguments({"--download-base", downloads.path().string(), "--max-models", "1",
                                        "--endpoint", "http://127.0.0.1:9"}));
  auto loaded = [&] {
    nlohmann::json models = nlohmann::json::parse(curl({server.url() + "/v1/models"}).body);
    std::vector<std::string> ids;
    for (const auto& model : models["data"])
      if (model["loaded"]) ids.push_back(model["id"]);
    return ids;
  };
  EXPECT_EQ(loaded(), std::vector<std::string>{"model"});
  Answer answer = curl(post(server.url() + "/v1/audio/transcriptions", path("hello.wav"), {"model=tiny"}));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(loaded(), std::vector<std::string>{"tiny"});
  Answer missing = curl(post(server.url() + "/v1/audio/transcriptions", path("hello.wav"), {"model=small.en"}));
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(errorOf(missing).at("code"), "model_not_found");
  EXPECT_EQ(curl(post(server.url() + "/v1/audio/transcriptions", path("hello.wav"))).status, 200);
  EXPECT_EQ(loaded(), std::vector<std::string>{"model"});
}

}  // namespace
