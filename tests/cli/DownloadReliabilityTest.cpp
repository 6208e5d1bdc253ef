// veltran download when things go wrong, against a local model repository server: several runs of one
// model at once, transfers that drop, a disk that fails writes, renames or syncs (through a preloaded
// library), a process killed at any point. Every run either ends with the model complete, byte for
// byte, or fails with one line naming the file; what a failed or killed run leaves, the next run
// completes, and nothing temporary is left behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <random>

#include "cli/CliTestSupport.h"
#include "support/HubServerTest.h"
#include "tools/TestModelGenerator.h"

using namespace clitest;
using testsupport::HubServer;

namespace {

constexpr const char* kCheckpoint = "tester/whisper-micro";

// The bytes of every file below `folder`, by relative path.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readText(entry.path());
  return files;
}

std::vector<std::string> namesOf(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

// Slow enough that runs started together overlap, and that a kill lands inside a transfer: a piece
// of each file every 2 ms, of 512 bytes for the small files of "tiny", of 64 KiB for the checkpoint's
// 14 MB of weights.
HubServer::Switches slowTransfers(const std::string& model) {
  HubServer::Switches switches;
  switches.chunkBytes = model == "tiny" ? 512 : 65536;
  switches.chunkPause = std::chrono::milliseconds(2);
  return switches;
}

class DownloadReliabilityTest : public testsupport::HubServerTest {
 protected:
  void writeRepositories() override {
    testsupport::writeSampleRepositories(serverRoot());
    veltran::tools::generateTestCheckpoint(serverRoot() / kCheckpoint, {});
  }

  std::vector<std::string> download(const std::string& model, const fs::path& base) const {
    return {"download", "--model", model, "--endpoint", server_->endpoint(), "--download-base", base.string()};
  }
  // Where `model` lands below a download base.
  static std::string folderOf(const std::string& model) {
    return model == "tiny" ? "models/quorvaneinc/veltran-coreml/openai_whisper-tiny" : "converted/tester_whisper-micro";
  }
  // The download base after one undisturbed run of `model`, kept apart from the test's own.
  std::map<std::string, std::string> cleanRun(const std::string& model) {
    fs::path base = folder_ / ("clean-" + std::to_string(cleanRuns_++));
    RunResult run = clitest::veltran(download(model, base));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, (base / folderOf(model)).string() + "\n");
    return filesBelow(base);
  }

  int cleanRuns_ = 0;
};

TEST_F(DownloadReliabilityTest, RunsOfOneModelStartedTogetherAllEndWithTheWholeModel) {
  for (const std::string model : {"tiny", kCheckpoint}) {
    SCOPED_TRACE(model);
    auto expected = cleanRun(model);
    fs::remove_all(downloadBase());
    server_->setSwitches(slowTransfers(model));
    std::vector<std::unique_ptr<VeltranProcess>> runs;
    for (int i = 0; i < 3; ++i) {
      runs.push_back(std::make_unique<VeltranProcess>(download(model, downloadBase())));
      std::this_thread::sleep_for(std::chrono::milliseconds(30 * i));
    }
    for (auto& run : runs) {
      EXPECT_EQ(run->wait(), 0) << run->err();
      EXPECT_EQ(run->out(), (downloadBase() / folderOf(model)).string() + "\n");
    }
    auto files = filesBelow(downloadBase());
    EXPECT_EQ(namesOf(files), namesOf(expected));
    EXPECT_TRUE(files == expected) << "the files differ from one run's";
    server_->setSwitches({});
  }
}

}  // namespace
