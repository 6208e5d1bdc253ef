// veltran with models named by their official checkpoints, against a local model repository server that
// serves generated checkpoints in the published layout: the first run downloads, converts and
// transcribes; later runs touch no network; an interrupted download or conversion completes on the next
// run; `veltran models` lists the names with sizes and disk status.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"
#include "support/HubServerTest.h"
#include "tools/TestModelGenerator.h"

using namespace clitest;
using veltran::tools::TestCheckpointOptions;

namespace {

// One checkpoint per family the converter must handle.
struct Family {
  const char* repository;
  int melBins;
  int vocabulary;
  int encoderLayers;
  int decoderLayers;
  int shards;
};

const Family kFamilies[] = {
    {"tester/whisper-multilingual", 80, 51865, 2, 2, 1},
    {"tester/whisper-english.en", 80, 51864, 2, 2, 1},
    {"tester/whisper-large-v3-layout", 128, 51866, 2, 2, 1},
    {"tester/distil-whisper", 80, 51865, 4, 2, 1},
    {"tester/whisper-sharded", 80, 51865, 2, 2, 3},
};

// Stands for the published distil-small.en: `--model distil-small.en` resolves to this repository.
constexpr const char* kShortNameRepository = "distil-whisper/distil-small.en";

TestCheckpointOptions checkpointOptions(const Family& family) {
  TestCheckpointOptions options;
  options.dims.nMels = family.melBins;
  options.dims.nVocab = family.vocabulary;
  options.dims.nAudioLayer = family.encoderLayers;
  options.dims.nTextLayer = family.decoderLayers;
  options.shardCount = family.shards;
  // The generated Whisper tokenizer knows 99 languages; the 100-language layout gets special tokens only.
  if (family.vocabulary != 51866)
    options.tokenizerJson = tokenizer_test_data::whisperTokenizerJson(family.vocabulary == 51864);
  return options;
}

class CheckpointModelsTest : public testsupport::HubServerTest {
 protected:
  static void SetUpTestSuite() {
    audio_ = new testsupport::TemporaryFolder("veltran-cli-checkpoints");
    writeSpeech(audio_->path() / "hello.wav", "Hello from the checkpoint test.");
  }
  static void TearDownTestSuite() {
    delete audio_;
    audio_ = nullptr;
  }

  void writeRepositories() override {
    testsupport::writeSampleRepositories(serverRoot());
    for (const Family& family : kFamilies)
      veltran::tools::generateTestCheckpoint(serverRoot() / family.repository, checkpointOptions(family));
    veltran::tools::generateTestCheckpoint(serverRoot() / kShortNameRepository, checkpointOptions(kFamilies[1]));
  }

  std::vector<std::string> transcribe(const std::string& model) const {
    return joined({"transcribe", "--model", model, "--endpoint", server_->endpoint(), "--download-base",
                   downloadBase().string(), hello()},
                  kKeepFirstDecoding);
  }
  fs::path converted(const std::string& folder) const { return downloadBase() / "converted" / folder; }
  static std::string hello() { return (audio_->path() / "hello.wav").string(); }

  static inline testsupport::TemporaryFolder* audio_ = nullptr;
};

TEST_F(CheckpointModelsTest, EachFamilyIsDownloadedConvertedOnceAndThenUsedWithoutTheNetwork) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.repository);
    server_->clearRequests();
    RunResult first = clitest::veltran(transcribe(family.repository));
    ASSERT_EQ(first.status, 0) << first.err;
    std::string folderName = std::string(family.repository);
    folderName[folderName.find('/')] = '_';
    const fs::path variant = converted(folderName);
    nlohmann::json hyper =
        nlohmann::json::parse(readText(variant / "TextDecoder.mlmodelc/model.json"))["hyper_parameters"];
    EXPECT_EQ(hyper["n_mels"], family.melBins);
    EXPECT_EQ(hyper["n_vocab"], family.vocabulary);
    EXPECT_EQ(hyper["n_text_layer"], family.decoderLayers);
    EXPECT_FALSE(fs::exists(downloadBase() / "models" / family.repository)) << "the fetched checkpoint is removed";
    EXPECT_GT(server_->countRequests("GET", std::string("/") + family.repository + "/resolve/main/"), 0u);
    if (family.vocabulary != 51866) {
      EXPECT_FALSE(first.out.empty());
    }

    server_->clearRequests();
    RunResult second = clitest::veltran(transcribe(family.repository));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_TRUE(server_->requests().empty()) << server_->requests().front().target;
  }
}

TEST_F(CheckpointModelsTest, AShortNameStandsForItsOfficialCheckpoint) {
  RunResult run = clitest::veltran(transcribe("distil-small.en"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(converted("distil-whisper_distil-small.en") / "TextDecoder.mlmodelc/model.json"));
  EXPECT_FALSE(run.out.empty());

  RunResult listing = clitest::veltran({"models", "--download-base", downloadBase().string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> rows = lines(listing.out);
  ASSERT_GE(rows.size(), 3u) << listing.out;
  EXPECT_EQ(rows[0], "Recommended: base");
  auto row = [&](const std::string& name) {
    for (const auto& line : rows)
      if (line.rfind(name + " ", 0) == 0) return line;
    return std::string();
  };
  EXPECT_EQ(row("distil-small.en"), "distil-small.en       332 MB  yes");
  EXPECT_EQ(row("large-v3-turbo"), "large-v3-turbo        1.6 GB  -");
  EXPECT_EQ(listing.out.find("_"), std::string::npos) << "only names --model takes";
}

TEST_F(CheckpointModelsTest, AKilledDownloadResumesAndAnInterruptedConversionIsRedone) {
  const Family& family = kFamilies[0];
  testsupport::HubServer::Switches stall;
  stall.stallFiles = true;
  stall.dropAfterBytes = 4096;
  stall.dropOnce = false;
  server_->setSwitches(stall);
  {
    VeltranProcess killed(transcribe(family.repository));
    fs::path partialFolder = downloadBase() / "models" / family.repository;
    // Files download side by side: the stalled one is the largest partial file, whatever the listing order.
    auto partialBytes = [&] {
      std::error_code error;
      uintmax_t largest = 0;
      for (const auto& entry : fs::directory_iterator(partialFolder, error))
        if (entry.path().extension() == ".incomplete") largest = std::max(largest, fs::file_size(entry.path(), error));
      return largest;
    };
    for (int wait = 0; wait < 600 && partialBytes() < 4096; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(partialBytes(), 4096u);
    killed.signal(SIGKILL);
    killed.wait();
  }
  EXPECT_FALSE(fs::exists(converted("tester_whisper-multilingual")));

  // A conversion killed half-way leaves its folder under a ".partial-…" name, never the real one.
  const std::string abandoned = "tester_whisper-multilingual.partial-Ab12Cd";
  fs::create_directories(converted(abandoned) / "AudioEncoder.mlmodelc");
  std::ofstream(converted(abandoned) / "AudioEncoder.mlmodelc/model.json") << "{";

  server_->setSwitches({});
  server_->clearRequests();
  RunResult resumed = clitest::veltran(transcribe(family.repository));
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  bool rangeSent = false;
  for (const auto& request : server_->requests())
    rangeSent = rangeSent || (request.method == "GET" && request.range == "bytes=4096-");
  EXPECT_TRUE(rangeSent) << "the download resumes where it stopped";
  EXPECT_TRUE(fs::exists(converted("tester_whisper-multilingual") / "TextDecoder.mlmodelc/weights.safetensors"));
  EXPECT_FALSE(fs::exists(converted(abandoned))) << "what the killed conversion left is removed";
}

TEST_F(CheckpointModelsTest, OfflineWithoutTheModelSaysItIsNotDownloaded) {
  RunResult run = clitest::veltran({"transcribe", "--model", "small", "--endpoint", "http://127.0.0.1:1", "--download-base",
                           downloadBase().string(), hello()});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> errors = lines(run.err);
  ASSERT_EQ(errors.size(), 1u) << run.err;
  EXPECT_NE(errors[0].find("Model \"small\" is not downloaded"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("Connect to the internet"), std::string::npos) << errors[0];
}

TEST_F(CheckpointModelsTest, HuggingFaceVariablesNameTheServiceAndTheTokenWithoutShowingIt) {
  testsupport::HubServer::Switches switches;
  switches.requiredToken = "hf_from-the-environment";
  server_->setSwitches(switches);
  RunResult run = clitest::veltran({"--log-level", "debug", "download", "--model", kFamilies[0].repository, "--download-base",
                           downloadBase().string()},
                          {"HF_ENDPOINT=" + server_->endpoint(), "HF_TOKEN=hf_from-the-environment"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, converted("tester_whisper-multilingual").string() + "\n");
  EXPECT_EQ(server_->requests().front().authorization, "Bearer hf_from-the-environment");
  EXPECT_EQ((run.out + run.err).find("from-the-environment"), std::string::npos);
}

TEST_F(CheckpointModelsTest, WordTimestampsAreRefusedForAModelWithoutAlignmentHeads) {
  const Family& family = kFamilies[0];
  fs::path generation = serverRoot() / family.repository / "generation_config.json";
  nlohmann::json config = nlohmann::json::parse(readText(generation));
  config.erase("alignment_heads");
  std::ofstream(generation) << config.dump();
  RunResult run = clitest::veltran(joined(transcribe(family.repository), {"--word-timestamps"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no alignment heads, so it cannot give word timestamps"), std::string::npos) << run.err;
}

TEST_F(CheckpointModelsTest, ConvertOfAMissingFolderThatIsNoRepositoryIdSaysSo) {
  RunResult run = clitest::veltran({"convert", "/no/such/folder", (folder_ / "out").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "veltran: /no/such/folder: No such folder /no/such/folder, and not a repository id (owner/name)\n");
  EXPECT_FALSE(fs::exists(folder_ / "out"));
}

}  // namespace
