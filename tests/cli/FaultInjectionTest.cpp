// veltran transcribe and veltran convert on a disk that fails: the fault-injection library
// (tests/support/faults) fails the writes, flushes or renames of one file with ENOSPC or EIO. Every case
// must end with exit status 1 and one line naming the file and the reason, leave no temporary file and
// no half-written output, and a rerun on a sound disk must complete with the outputs of a clean run.
#include <gtest/gtest.h>

#include <cstring>

#include "cli/CliTestSupport.h"
#include "support/MicroCheckpoint.h"

using namespace clitest;

namespace {

const std::vector<std::string> kFormats = {"--format", "txt,srt,json"};
const std::vector<std::string> kOutputs = {"talk.txt", "talk.srt", "talk.json"};

int errorNumber(const std::string& name) { return name == "EIO" ? EIO : ENOSPC; }

class FaultInjectionTest : public SpokenSuite {
 protected:
  static void SetUpTestSuite() {
    if (!makeSuiteFolder("veltran-cli-faults")) return;
    writeSpeech(path("talk.wav"), "A recording written to a failing disk.");
    std::ofstream(path("manifest.txt")) << path("talk.wav") << "\n" << path("absent.wav") << "\n";
    makeMicroModel(path("model"));
    RunResult reference = clitest::veltran(transcribeArguments(path("reference")));
    if (reference.status != 0) throw std::runtime_error("reference run failed: " + reference.err);
    testsupport::writeMicroCheckpoint(path("checkpoint"));
    RunResult converted = clitest::veltran({"convert", path("checkpoint"), path("reference-variant")});
    if (converted.status != 0) throw std::runtime_error("reference conversion failed: " + converted.err);
  }

  // Shard 0 of 2 over the manifest: the recording (the absent file weighs nothing and goes to shard 1),
  // so that the input sizes are recorded too.
  static std::vector<std::string> transcribeArguments(const fs::path& work) {
    return joined(joined({"transcribe", "--model-path", path("model"), "--manifest", path("manifest.txt"),
                          "--shard-index", "0", "--shard-count", "2", "--output-dir", (work / "out").string(),
                          "--skip-existing", "--summary", (work / "summary.jsonl").string()},
                         kKeepFirstDecoding),
                  kFormats);
  }

  // Whether an output holds what the clean run's does.
  static bool sameAsReference(const fs::path& file) {
    return sameTranscript(file, fs::path(path("reference")) / "out" / file.filename());
  }
};

// The output folder holds nothing but complete outputs, a marker only beside all of them, and the
// recorded input sizes; no temporary file.
void expectNothingHalfWritten(const fs::path& out, bool complete, bool (*sameAsReference)(const fs::path&)) {
  std::set<std::string> files = filesUnder(out);
  size_t outputs = 0;
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    if (name == ".veltran" || name.rfind(".veltran/sizes-", 0) == 0) continue;
    if (name == "talk.done") {
      for (const auto& output : kOutputs) EXPECT_TRUE(files.count(output)) << "the marker vouches for a missing output";
      continue;
    }
    ASSERT_NE(std::find(kOutputs.begin(), kOutputs.end(), name), kOutputs.end()) << "left behind";
    EXPECT_TRUE(sameAsReference(out / name)) << "half-written";
    ++outputs;
  }
  if (complete) {
    EXPECT_EQ(outputs, kOutputs.size());
    EXPECT_TRUE(files.count("talk.done"));
  }
}

TEST_F(FaultInjectionTest, TranscribeOnAFailingDiskSaysWhichFileAndARerunCompletes) {
  const struct {
    const char* file;   // a part of the failing file's path
    const char* calls;  // what fails: write, fsync or rename
    const char* error;
    const char* named;  // what the message names
  } cases[] = {
      {"talk.txt", "write", "ENOSPC", "out/talk.txt"},     {"talk.srt", "fsync", "EIO", "out/talk.srt"},
      {"talk.json", "rename", "ENOSPC", "out/talk.json"},  {"talk.done", "write", "EIO", "out/talk.done"},
      {"talk.done", "rename", "ENOSPC", "out/talk.done"},  {"summary.jsonl", "write", "ENOSPC", "summary.jsonl"},
      {".veltran/sizes", "rename", "EIO", "out/.veltran/sizes-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.calls) + " of " + c.file + " fails with " + c.error);
    testsupport::TemporaryFolder work;
    RunResult failed = clitest::veltran(transcribeArguments(work.path()),
                               faultEnvironment({std::string("VELTRAN_FAULT_PATH=") + c.file,
                                                 std::string("VELTRAN_FAULT_CALLS=") + c.calls,
                                                 std::string("VELTRAN_FAULT_ERRNO=") + c.error}));
    EXPECT_EQ(failed.status, 1) << failed.err;
    ASSERT_EQ(lines(failed.err).size(), 1u) << failed.err;
    EXPECT_NE(failed.err.find(work.file(c.named)), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find(std::strerror(errorNumber(c.error))), std::string::npos) << failed.err;
    if (fs::exists(work.path() / "out")) expectNothingHalfWritten(work.path() / "out", false, sameAsReference);

    RunResult rerun = clitest::veltran(transcribeArguments(work.path()));
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    expectNothingHalfWritten(work.path() / "out", true, sameAsReference);
    RunResult report = clitest::veltran({"merge-report", work.file("summary.jsonl")});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
  }
}

TEST_F(FaultInjectionTest, ConvertOnAFailingDiskSaysWhichFileLeavesNoFolderAndARerunCompletes) {
  const struct {
    const char* file;
    const char* calls;
    const char* error;
  } cases[] = {
      {"weights.safetensors", "write", "ENOSPC"},
      {"model.json", "fsync", "EIO"},
      {"config.json", "rename", "ENOSPC"},
      {"tokenizer.json", "write", "EIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.calls) + " of " + c.file + " fails with " + c.error);
    testsupport::TemporaryFolder work;
    const std::vector<std::string> convert = {"convert", path("checkpoint"), work.file("variant")};
    RunResult failed = clitest::veltran(convert, faultEnvironment({std::string("VELTRAN_FAULT_PATH=") + c.file,
                                                          std::string("VELTRAN_FAULT_CALLS=") + c.calls,
                                                          std::string("VELTRAN_FAULT_ERRNO=") + c.error}));
    EXPECT_EQ(failed.status, 1) << failed.err;
    ASSERT_EQ(lines(failed.err).size(), 1u) << failed.err;
    EXPECT_NE(failed.err.find(c.file), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find(std::strerror(errorNumber(c.error))), std::string::npos) << failed.err;
    EXPECT_TRUE(fs::is_empty(work.path())) << ::testing::PrintToString(filesUnder(work.path()));

    RunResult rerun = clitest::veltran(convert);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    expectSameVariantFolder(work.path() / "variant", path("reference-variant"));
    EXPECT_EQ(filesUnder(work.path()).count("variant.partial"), 0u);
  }
}

}  // namespace
