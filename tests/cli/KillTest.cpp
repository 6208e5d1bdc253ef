// kill -9 at any point of a sharded transcribe run and of a conversion: the fault-injection library
// (tests/support/faults) kills the process just before one of its file writes, flushes or renames,
// chosen at random (with a fixed seed) among all that a clean run makes. A rerun must then give outputs
// byte for byte those of a clean run, with no temporary file left anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "cli/CliTestSupport.h"
#include "support/MicroCheckpoint.h"

using namespace clitest;

namespace {

constexpr unsigned kSeed = 37;
constexpr size_t kTranscribeKillPoints = 8;
constexpr size_t kConversionKillPoints = 6;
const char* const kRecordings[] = {"One short recording.", "A second recording, a little longer than the first.",
                                   "And a third."};

// The kill points: `count` of the calls 1…total, drawn with the fixed seed, in order.
std::vector<long> killPoints(long total, size_t count) {
  std::vector<long> all(static_cast<size_t>(total));
  std::iota(all.begin(), all.end(), 1);
  std::vector<long> chosen;
  std::sample(all.begin(), all.end(), std::back_inserter(chosen), count, std::mt19937(kSeed));
  return chosen;
}

// How many file calls under `work` a clean run of `arguments` makes.
long countCalls(const std::vector<std::string>& arguments, const fs::path& work) {
  testsupport::TemporaryFolder counter;
  RunResult run = clitest::veltran(arguments, faultEnvironment({"VELTRAN_FAULT_PATH=" + work.string(),
                                                                "VELTRAN_FAULT_COUNT_FILE=" + counter.file("count")}));
  if (run.status != 0) throw std::runtime_error("the counting run failed: " + run.err);
  return std::stol(readText(counter.path() / "count"));
}

// Runs `arguments` killed just before its file call `point` under `work`; true when it was killed.
bool killedAt(const std::vector<std::string>& arguments, const fs::path& work, long point) {
  VeltranProcess process(arguments, faultEnvironment({"VELTRAN_FAULT_PATH=" + work.string(),
                                                      "VELTRAN_FAULT_KILL_AT=" + std::to_string(point)}));
  return process.wait() == -1;
}

class KillTest : public SpokenSuite {
 protected:
  static void SetUpTestSuite() {
    if (!makeSuiteFolder("veltran-cli-kills")) return;
    {
      std::ofstream manifest(path("manifest.txt"));
      for (size_t i = 0; i < std::size(kRecordings); ++i) {
        std::string file = path("r" + std::to_string(i) + ".wav");
        writeSpeech(file, kRecordings[i]);
        manifest << file << "\n";
      }
    }
    makeMicroModel(path("model"));
    RunResult reference = clitest::veltran(shard(path("reference"), 0, 1));
    if (reference.status != 0) throw std::runtime_error("reference run failed: " + reference.err);
    testsupport::writeMicroCheckpoint(path("checkpoint"));
    RunResult converted = clitest::veltran({"convert", path("checkpoint"), path("reference-variant")});
    if (converted.status != 0) throw std::runtime_error("reference conversion failed: " + converted.err);
  }

  // Share `index` of `count` of the manifest, into `work`/out with its summary in `work`/summaries.
  static std::vector<std::string> shard(const fs::path& work, int index, int count) {
    return joined({"transcribe", "--model-path", path("model"), "--manifest", path("manifest.txt"), "--output-dir",
                   (work / "out").string(), "--format", "txt,srt,json", "--skip-existing", "--summary",
                   (work / "summaries" / ("task-" + std::to_string(index) + ".jsonl")).string(), "--shard-index",
                   std::to_string(index), "--shard-count", std::to_string(count)},
                  kKeepFirstDecoding);
  }

  // Every recording's outputs say what the clean run's do, each with its marker, and nothing else is
  // there but the recorded input sizes.
  static void expectTheCleanRunsOutputs(const fs::path& out) {
    std::set<std::string> files = filesUnder(out), expected = {".veltran"};
    for (const auto& name : files)
      if (name.rfind(".veltran/sizes-", 0) == 0) expected.insert(name);
    for (size_t i = 0; i < std::size(kRecordings); ++i) {
      std::string name = "r" + std::to_string(i);
      expected.insert(name + ".done");
      for (const char* extension : {".txt", ".srt", ".json"}) {
        expected.insert(name + extension);
        EXPECT_TRUE(sameTranscript(out / (name + extension), fs::path(path("reference")) / "out" / (name + extension)))
            << name + extension;
      }
    }
    EXPECT_EQ(files, expected);
  }
};

TEST_F(KillTest, AShardKilledAnywhereEndsLikeACleanRunAfterItsRerun) {
  // The other shard's task ran to its end beforehand, into the same folders.
  testsupport::TemporaryFolder otherShard;
  RunResult other = clitest::veltran(shard(otherShard.path(), 1, 2));
  ASSERT_EQ(other.status, 0) << other.err;
  auto freshWork = [&](const fs::path& work) { fs::copy(otherShard.path(), work, fs::copy_options::recursive); };
  long calls = 0;
  {
    testsupport::TemporaryFolder work;
    freshWork(work.path());
    calls = countCalls(shard(work.path(), 0, 2), work.path());
  }
  ASSERT_GT(calls, 10);
  for (long point : killPoints(calls, kTranscribeKillPoints)) {
    SCOPED_TRACE("killed before file call " + std::to_string(point) + " of " + std::to_string(calls));
    testsupport::TemporaryFolder work;
    freshWork(work.path());
    ASSERT_TRUE(killedAt(shard(work.path(), 0, 2), work.path(), point));
    RunResult killedReport = clitest::veltran({"merge-report", work.file("summaries"), "--manifest", path("manifest.txt")});
    EXPECT_EQ(killedReport.status, 1) << "a killed task must not read as a success\n" << killedReport.out;

    RunResult rerun = clitest::veltran(shard(work.path(), 0, 2));
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    expectTheCleanRunsOutputs(work.path() / "out");
    RunResult report = clitest::veltran({"merge-report", work.file("summaries"), "--manifest", path("manifest.txt")});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_NE(report.out.find("Inputs: 3\n"), std::string::npos) << report.out;
  }
}

TEST_F(KillTest, AConversionKilledAnywhereGivesTheSameFolderOnItsRerun) {
  long calls = 0;
  {
    testsupport::TemporaryFolder work;
    calls = countCalls({"convert", path("checkpoint"), work.file("variant")}, work.path());
  }
  ASSERT_GT(calls, 10);
  for (long point : killPoints(calls, kConversionKillPoints)) {
    SCOPED_TRACE("killed before file call " + std::to_string(point) + " of " + std::to_string(calls));
    testsupport::TemporaryFolder work;
    const std::vector<std::string> convert = {"convert", path("checkpoint"), work.file("variant")};
    ASSERT_TRUE(killedAt(convert, work.path(), point));
    RunResult rerun = clitest::veltran(convert);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    expectSameVariantFolder(work.path() / "variant", path("reference-variant"));
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(work.path())) beside.insert(entry.path().filename());
    EXPECT_EQ(beside, std::set<std::string>{"variant"});
  }
}

}  // namespace
