// veltran download when things go wrong, against a local model repository server: several runs of one
// model at once, transfers that drop, a disk that fails writes, renames or syncs (through a preloaded
// library), a process killed at any point. Every run either ends with the model complete, byte for
// byte, or fails with one line naming the file; what a failed or killed run leaves, the next run
// completes, and nothing temporary is left behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <random>

#include "cli/CliTestSupport.h"
#include "support/HubServerTest.h"
#include "support/faults/FaultSettings.h"
#include "tools/TestModelGenerator.h"

using namespace clitest;
using testsupport::HubServer;

namespace {

constexpr const char* kCheckpoint = "tester/whisper-micro";

// The environment of a fault in its short form (support/faults/FaultSettings.h).
std::vector<std::string> fileFault(const std::string& fault) {
  return faultEnvironment(testsupport::fileFaultSettings(fault));
}

using testsupport::filesBelow;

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
    // English-only, so that a conversion computes no prefill table: its runs are many here.
    veltran::tools::TestCheckpointOptions checkpoint;
    checkpoint.dims.nVocab = 51864;
    veltran::tools::generateTestCheckpoint(serverRoot() / kCheckpoint, checkpoint);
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

TEST_F(DownloadReliabilityTest, DroppedTransfersAreResumedWithinTheRunOrByTheNextOne) {
  auto expected = cleanRun("tiny");
  HubServer::Switches dropFirst, dropEvery;
  dropFirst.dropFirstTransfers = true;
  dropEvery.dropAfterBytes = 1000;
  dropEvery.dropOnce = false;
  const struct {
    const char* name;
    HubServer::Switches switches;
    std::vector<std::string> arguments;
    std::string error;  // empty: the run succeeds
  } cases[] = {
      {"each file's first transfer dropped", dropFirst, {}, ""},
      {"the same with no retries", dropFirst, {"--retries", "0"},
       "The connection closed while fetching openai_whisper-tiny/"},
      {"every transfer dropped", dropEvery, {"--retries", "2"},
       "gave up after 3 attempts; run the download again to resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadBase());
    server_->setSwitches(c.switches);
    RunResult run = clitest::veltran(joined(download("tiny", downloadBase()), c.arguments));
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(filesBelow(downloadBase()) == expected) << "the files differ from an undisturbed run's";
      continue;
    }
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("veltran: tiny: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;

    server_->setSwitches({});
    server_->clearRequests();
    RunResult rerun = clitest::veltran(download("tiny", downloadBase()));
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_TRUE(filesBelow(downloadBase()) == expected) << "the files differ from an undisturbed run's";
    auto requests = server_->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return !r.range.empty(); }))
        << "the next run resumes what the failed one fetched";
  }
}

TEST_F(DownloadReliabilityTest, AFailingDiskEndsTheRunWithOneLineNamingTheFileAndTheNextRunCompletes) {
  const std::map<std::string, std::map<std::string, std::string>> expected = {{"tiny", cleanRun("tiny")},
                                                                             {kCheckpoint, cleanRun(kCheckpoint)}};
  const struct {
    std::string model;
    std::string fault;  // "<call>:<error>:<path part>[:<calls let through>]"
    std::string error;  // in the one line of standard error
  } cases[] = {
      {"tiny", "write:ENOSPC:.incomplete", ".incomplete: No space left on device"},
      {"tiny", "write:EIO:.incomplete:5", ".incomplete: Input/output error"},
      {"tiny", "fsync:EIO:.incomplete:3", ".incomplete: Input/output error"},
      {"tiny", "fsync:ENOSPC:.incomplete", ".incomplete: No space left on device"},
      {"tiny", "rename:EIO:.incomplete:2", ".incomplete to "},
      {"tiny", "write:ENOSPC:.metadata:4", ".metadata"},
      // The stamp is written through a temporary file named after it (".<name>.<tag>.partial").
      {"tiny", "write:ENOSPC:/..complete.", "openai_whisper-tiny/.complete"},
      {kCheckpoint, "write:ENOSPC:model.safetensors.", "model.safetensors."},
      {kCheckpoint, "write:ENOSPC:/converted/:3", "/converted/tester_whisper-micro"},
      {kCheckpoint, "rename:EIO:/converted/tester_whisper-micro$", "Cannot write variant folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.fault);
    fs::remove_all(downloadBase());
    RunResult run = clitest::veltran(download(c.model, downloadBase()),
                                     fileFault(c.fault));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("veltran: " + c.model + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // Nothing half-written: a fetched file under its own name is the server's, the model is not ready,
    // and no converted folder stands.
    for (const auto& [name, bytes] : filesBelow(downloadBase())) {
      EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
      EXPECT_NE(name.rfind("converted/", 0), 0u) << name;
      if (name.rfind("models/", 0) != 0 || name.find(".incomplete") != std::string::npos ||
          name.find("/.cache/") != std::string::npos || name.find("/.complete") != std::string::npos)
        continue;
      EXPECT_TRUE(bytes == readText(serverRoot() / name.substr(7))) << "not the whole file: " << name;
    }
    EXPECT_FALSE(fs::exists(downloadBase() / folderOf(c.model) / ".complete"));

    RunResult rerun = clitest::veltran(download(c.model, downloadBase()));
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_TRUE(filesBelow(downloadBase()) == expected.at(c.model)) << "the files differ from an undisturbed run's";
  }
}

TEST_F(DownloadReliabilityTest, ConvertOfARepositoryOnAFailingDiskLeavesNoFolderAndARerunCompletes) {
  // What `download` converts, but for its completion stamp.
  std::map<std::string, std::string> converted;
  const std::string prefix = std::string(folderOf(kCheckpoint)) + "/";
  for (const auto& [name, bytes] : cleanRun(kCheckpoint))
    if (name.rfind(prefix, 0) == 0 && name != prefix + ".complete") converted[name.substr(prefix.size())] = bytes;
  const fs::path destination = folder_ / "variant";
  const std::vector<std::string> convert = {"convert",    kCheckpoint,        destination.string(), "--endpoint",
                                            server_->endpoint(), "--download-base", downloadBase().string()};
  const struct {
    std::string fault;
    std::string error;
  } cases[] = {
      {"write:EIO:model.safetensors.", "model.safetensors."},
      {"write:ENOSPC:/variant.partial-:2", destination.string() + ".partial-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    RunResult run = clitest::veltran(convert, fileFault(c.fault));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind(std::string("veltran: ") + kCheckpoint + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    for (const auto& entry : fs::directory_iterator(folder_))
      EXPECT_EQ(entry.path().filename().string().rfind("variant", 0), std::string::npos) << entry.path();

    RunResult rerun = clitest::veltran(convert);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_TRUE(filesBelow(destination) == converted) << "the folder differs from what a download converts";
    fs::remove_all(destination);
  }
}

TEST_F(DownloadReliabilityTest, ARunKilledAtAnyPointIsCompletedByTheNextWithTheSameFiles) {
  constexpr int kKillsPerModel = 4;
  std::mt19937 random(42);
  for (const std::string model : {"tiny", kCheckpoint}) {
    SCOPED_TRACE(model);
    auto expected = cleanRun(model);
    // How long one slowed run takes, for the kill points to spread over it.
    server_->setSwitches(slowTransfers(model));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(clitest::veltran(download(model, folder_ / "timed")).status, 0);
    auto length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    for (int kill = 0; kill < kKillsPerModel; ++kill) {
      auto point = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, length.count())(random));
      SCOPED_TRACE("killed after " + std::to_string(point.count()) + " ms");
      fs::remove_all(downloadBase());
      server_->setSwitches(slowTransfers(model));
      {
        VeltranProcess killed(download(model, downloadBase()));
        std::this_thread::sleep_for(point);
        killed.signal(SIGKILL);
        killed.wait();
      }
      server_->setSwitches({});
      RunResult rerun = clitest::veltran(download(model, downloadBase()));
      EXPECT_EQ(rerun.status, 0) << rerun.err;
      auto files = filesBelow(downloadBase());
      EXPECT_EQ(namesOf(files), namesOf(expected)) << "a temporary file is left, or a file is missing";
      EXPECT_TRUE(files == expected) << "the files differ from an undisturbed run's";
    }
  }
}

TEST_F(DownloadReliabilityTest, CtrlCWhileWaitingToRetryEndsTheRunAtOnce) {
  HubServer::Switches dropEvery;
  dropEvery.dropAfterBytes = 100;
  dropEvery.dropOnce = false;
  server_->setSwitches(dropEvery);
  VeltranProcess run(joined({"--log-level", "info"}, download("tiny", downloadBase())), {"VELTRAN_RETRY_DELAY=30"});
  ASSERT_TRUE(run.waitForOutput("trying again in", true)) << run.err();
  auto interrupted = std::chrono::steady_clock::now();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(1));
  EXPECT_EQ(lines(run.err()).back(), "veltran: tiny: The operation was cancelled");
}

}  // namespace
