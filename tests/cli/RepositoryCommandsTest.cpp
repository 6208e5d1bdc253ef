// veltran download, models, convert and transcribe --model against a local model repository server: the
// files land in the download base, the token is sent but never shown, and failures of the service end
// with status 1 and one line.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"
#include "engine-support/runtime/SafetensorsFile.h"
#include "support/HubServerTest.h"

using namespace clitest;

namespace {

constexpr const char* kModelRepo = "tester/models";
constexpr const char* kMicroFolder = "test_whisper-micro";
constexpr const char* kCheckpointRepo = "tester/whisper-micro-checkpoint";
// The token test searches the output for "s3cret", so the value must keep that part.
constexpr const char* kSecret = "hf_s3cret-token-value";

// The generated micro variant's encoder and decoder weights joined into one safetensors file, as a
// Hugging Face checkpoint holds them (the variant keeps the checkpoint's tensor names).
std::string checkpointWeights(const fs::path& variant) {
  // A safetensors file is an 8-byte little-endian header length, a JSON header, then the tensor
  // data. The two parts are merged by building a new header while the data is appended, because
  // the offsets in the source headers count from the start of their own data. The memcpy calls for
  // the length rely on a little-endian machine.
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const char* model : {"AudioEncoder", "TextDecoder"}) {
    quorvane::SafetensorsFile file(variant / (std::string(model) + ".mlmodelc") / "weights.safetensors");
    std::string bytes = readText(file.path());
    uint64_t headerLength = 0;
    std::memcpy(&headerLength, bytes.data(), 8);
    nlohmann::json part = nlohmann::json::parse(bytes.substr(8, headerLength));
    for (const auto& [name, entry] : part.items()) {
      if (name == "__metadata__") continue;
      const auto& tensor = file.tensor(name);
      // data.size() is the end of what is already collected, so the entry must be written before
      // the append below. A first tensor of 16 bytes gets [0, 16], a following one of 8 bytes gets
      // [16, 24].
      header[name] = {{"dtype", entry["dtype"]}, {"shape", entry["shape"]},
                      {"data_offsets", {data.size(), data.size() + tensor.bytes.size()}}};
      data.append(reinterpret_cast<const char*>(tensor.bytes.data()), tensor.bytes.size());
    }
  }
  std::string headerText = header.dump();
  uint64_t length = headerText.size();
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &length, 8);
  return bytes + headerText + data;
}

// One micro variant serves three purposes: it is published as a ready variant, turned into a
// checkpoint for convert, and kept as the original that converted folders are compared with. It
// and the recording are made once per suite; the repositories are written from it.
class RepositoryCommandsTest : public testsupport::HubServerTest {
 protected:
  static void SetUpTestSuite() {
    models_ = new testsupport::TemporaryFolder("veltran-cli-repository");
    makeMicroModel(models_->path() / "micro");
    writeSpeech(models_->path() / "hello.wav", "Hello from the repository test.");
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  void writeRepositories() override {
    testsupport::writeSampleRepositories(serverRoot());
    fs::path micro = models_->path() / "micro";
    fs::path published = serverRoot() / kModelRepo / kMicroFolder;
    // fs::copy does not create missing parent folders. As the destination then exists, the
    // contents of micro go straight into it, not into a subfolder.
    fs::create_directories(published);
    fs::copy(micro, published, fs::copy_options::recursive);
    for (const char* file : {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json"})
      publish(kCheckpointRepo, file, readText(micro / file));
    publish(kCheckpointRepo, "model.safetensors", checkpointWeights(micro));
  }

  std::vector<std::string> repository() const {
    return {"--endpoint", server_->endpoint(), "--download-base", downloadBase().string()};
  }
  static fs::path micro() { return models_->path() / "micro"; }
  static std::string hello() { return (models_->path() / "hello.wav").string(); }

  static inline testsupport::TemporaryFolder* models_ = nullptr;
};

TEST_F(RepositoryCommandsTest, DownloadFetchesTheVariantIntoTheDownloadBase) {
  RunResult run = veltran(joined({"download", "--model", "tiny"}, repository()));
  ASSERT_EQ(run.status, 0) << run.err;
  // No --model-repo is passed, so this path also fixes the tool's default repository and the
  // layout of the download base: models, then the repository id, then the variant folder.
  fs::path folder = downloadBase() / "models/quorvaneinc/veltran-coreml/openai_whisper-tiny";
  EXPECT_EQ(run.out, folder.string() + "\n");
  for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"})
    EXPECT_EQ(readText(folder / (std::string(model) + ".mlmodelc/weights.safetensors")),
              readText(serverRoot() / "quorvaneinc/veltran-coreml/openai_whisper-tiny" /
                       (std::string(model) + ".mlmodelc/weights.safetensors")))
        << model;
  EXPECT_FALSE(fs::exists(downloadBase() / "models/quorvaneinc/veltran-coreml/openai_whisper-base"));
}

TEST_F(RepositoryCommandsTest, TheTokenIsSentButNeverShownEvenInDebugOutput) {
  testsupport::HubServer::Switches switches;
  switches.requiredToken = kSecret;
  server_->setSwitches(switches);
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
  };
  // The right and the wrong token each arrive once by flag and once by environment.
  // childEnvironment drops a VELTRAN_TOKEN inherited from the shell, so the case alone decides
  // which token is sent.
  const std::vector<Case> cases = {
      {{"--token", kSecret}, {}, 0},
      {{}, {std::string("VELTRAN_TOKEN=") + kSecret}, 0},
      {{"--token", "hf_wrong-secret"}, {}, 1},
      {{}, {"VELTRAN_TOKEN=hf_wrong-secret"}, 1},
  };
  for (const auto& c : cases) {
    // Files or requests left from the previous case would blur this one: the download has to start
    // from nothing, and requests().front() has to be this run's first request.
    fs::remove_all(downloadBase());
    server_->clearRequests();
    RunResult run = veltran(joined(joined({"--log-level", "debug", "download", "--model", "tiny"}, repository()), c.arguments),
                            c.environment);
    std::string token = c.status == 0 ? kSecret : "hf_wrong-secret";
    EXPECT_EQ(run.status, c.status) << run.err;
    // Both tokens are searched for in every case. The patterns leave out the hf_ prefix, so a
    // token printed without its start is found too.
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos);
    EXPECT_EQ(run.out.find("wrong-secret"), std::string::npos);
    EXPECT_EQ(run.err.find("wrong-secret"), std::string::npos);
    ASSERT_FALSE(server_->requests().empty());
    EXPECT_EQ(server_->requests().front().authorization, "Bearer " + token);
    if (c.status != 0) {
      EXPECT_EQ(lines(run.err).back().rfind("veltran: tiny: ", 0), 0u) << run.err;
    }
  }
}

TEST_F(RepositoryCommandsTest, AnUnreachableOrFailingServiceEndsWithOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Port 1 on the loopback address, where no server is expected to listen: the connection fails
  // without leaving the machine.
  std::vector<std::string> unreachable = {"--endpoint", "http://127.0.0.1:1", "--download-base", downloadBase().string()};
  // Two kinds of failure: no connection at all, and a test server that answers but does not have
  // the variant or repository asked for. The expected prefix repeats the name from the command
  // line.
  const std::vector<Case> cases = {
      {joined({"download", "--model", "tiny"}, unreachable), "veltran: tiny: "},
      {joined({"download", "--model", "large-v9"}, repository()), "veltran: large-v9: "},
      {joined({"transcribe", "--model", "tiny", hello()}, unreachable), "veltran: tiny: "},
      {joined({"convert", "tester/absent", downloadBase().string() + "/out"}, repository()), "veltran: tester/absent: "},
      {joined({"convert", "tester/absent", downloadBase().string() + "/out"}, unreachable), "veltran: tester/absent: "},
  };
  for (const auto& c : cases) {
    RunResult run = veltran(c.arguments);
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.arguments);
    std::vector<std::string> errors = lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_EQ(errors[0].rfind(c.expected, 0), 0u) << errors[0];
    // Matters for the convert cases, whose destination this is: a failed fetch must leave no
    // folder behind.
    EXPECT_FALSE(fs::exists(downloadBase() / "out"));
  }
  EXPECT_NE(veltran(joined({"download", "--model", "tiny"}, unreachable)).err.find("127.0.0.1:1"), std::string::npos);
}

TEST_F(RepositoryCommandsTest, TranscribeDownloadsAMissingVariantOnceThenWorksOffline) {
  std::vector<std::string> model = {"transcribe", "--model", "micro", "--model-repo", kModelRepo, hello()};
  RunResult first = veltran(joined(joined(model, repository()), kKeepFirstDecoding));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(first.out.empty());
  EXPECT_TRUE(fs::exists(downloadBase() / "models" / kModelRepo / kMicroFolder / "TextDecoder.mlmodelc/model.json"));

  server_->clearRequests();
  // The endpoint is dead but the download base is the same, so success means the variant came from
  // disk. The equal text relies on decoding the same weights giving the same result twice.
  RunResult offline = veltran(joined(joined(model, {"--endpoint", "http://127.0.0.1:1", "--download-base",
                                                    downloadBase().string()}),
                                     kKeepFirstDecoding));
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, first.out);
}

TEST_F(RepositoryCommandsTest, ModelsShowsWhichNamesAreOnDiskWithoutTheNetwork) {
  // Answers the last three characters of the row for `name`: "yes", or a dash with its two spaces
  // of padding. The space after the name keeps "tiny" from matching the row of "tiny.en"; "absent"
  // means that no row matched.
  auto onDisk = [&](const std::string& name) {
    RunResult run = veltran({"models", "--endpoint", "http://127.0.0.1:1", "--download-base", downloadBase().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto& line : lines(run.out))
      if (line.rfind(name + " ", 0) == 0) return line.substr(line.size() - 3);
    return std::string("absent");
  };
  EXPECT_EQ(onDisk("tiny"), "  -");
  // A variant folder of the repository counts too: `--model tiny` would use it.
  ASSERT_EQ(veltran(joined({"download", "--model", "tiny"}, repository())).status, 0);
  EXPECT_EQ(onDisk("tiny"), "yes");
  EXPECT_EQ(onDisk("tiny.en"), "  -");
}

// The converted folder must equal the variant the checkpoint was made from: the same model descriptions
// and the same tensors, with the prefill table recomputed from the decoder.
void expectSameVariant(const fs::path& converted, const fs::path& original) {
  for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"}) {
    fs::path name = std::string(model) + ".mlmodelc";
    EXPECT_EQ(nlohmann::json::parse(readText(converted / name / "model.json")),
              nlohmann::json::parse(readText(original / name / "model.json")))
        << model;
    quorvane::SafetensorsFile expected(original / name / "weights.safetensors");
    quorvane::SafetensorsFile actual(converted / name / "weights.safetensors");
    // One tensor of the encoder and one of the decoder stand for the rest; a model file without
    // them is compared by its description alone.
    for (const char* tensor : {"model.encoder.conv1.weight", "model.decoder.embed_tokens.weight"}) {
      if (!expected.contains(tensor)) continue;
      auto floats = [&](const quorvane::SafetensorsFile& file) {
        return file.floats(tensor, file.tensor(tensor).shape);
      };
      EXPECT_EQ(floats(actual), floats(expected)) << model << " " << tensor;
    }
  }
  EXPECT_TRUE(fs::exists(converted / "tokenizer.json"));
}

TEST_F(RepositoryCommandsTest, ConvertTakesALocalCheckpointOrARepositoryId) {
  fs::path fetched = downloadBase() / "models" / kCheckpointRepo;
  // The download stays in the base under models and the repository id, where the next conversion
  // reads it as a local folder; the order of the two matters.
  RunResult byId = veltran(joined({"convert", kCheckpointRepo, (folder_ / "from-id").string()}, repository()));
  ASSERT_EQ(byId.status, 0) << byId.err;
  EXPECT_TRUE(fs::exists(fetched / "model.safetensors"));
  expectSameVariant(folder_ / "from-id", micro());

  RunResult local = veltran({"convert", fetched.string(), (folder_ / "from-folder").string()});
  ASSERT_EQ(local.status, 0) << local.err;
  expectSameVariant(folder_ / "from-folder", micro());

  RunResult again = veltran({"convert", fetched.string(), (folder_ / "from-folder").string()});
  EXPECT_EQ(again.status, 1) << "an existing destination is never overwritten";
  EXPECT_EQ(lines(again.err).size(), 1u) << again.err;
}

}  // namespace
