// Parlavo's file writes when the disk fails: each case runs one write (a preference, the autostart entry,
// the move of the models folder) in a process of its own with the preloaded file faults
// (tests/support/faults), which fail its write, fsync or rename calls with ENOSPC or EIO.
// Every case must fail with a message naming the file, leave what was on disk as it was (no half-written
// file, no temporary left behind), and complete when run again without the fault. Qt's saves ignore a
// failing fsync (the file is then replaced all the same), so the preferences and the entry have no case.
#include "support/TestProcess.h"
#include "support/faults/FaultSettings.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace parlavo {
namespace {

namespace fs = std::filesystem;
using testsupport::filesBelow;

struct Outcome {
  int status;
  std::string output;
};

// parlavo_test_writes with `arguments`, under `fault` (in the short form of support/faults/FaultSettings.h)
// unless it is empty.
Outcome runWrite(const std::vector<std::string>& arguments, const std::string& fault = {}) {
  std::vector<std::string> command{PARLAVO_TEST_WRITES};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> settings;
  if (!fault.empty()) {
    settings = testsupport::fileFaultSettings(fault);
    settings.push_back(std::string("LD_PRELOAD=") + VELTRAN_FAULT_INJECTION);
  }
  for (const auto& setting : settings) {
    size_t equals = setting.find('=');
    ::setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
  }
  Outcome outcome;
  outcome.status = testsupport::runProgram(command, &outcome.output);
  for (const auto& setting : settings) ::unsetenv(setting.substr(0, setting.find('=')).c_str());
  return outcome;
}

class WriteFaultTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return folder_.path() / name; }
  testsupport::TemporaryFolder folder_{"parlavo-write-faults"};
};

TEST_F(WriteFaultTest, APreferenceThatCannotBeSavedNamesTheFileAndKeepsTheEarlierValue) {
  const std::string config = path("config").string();
  const fs::path file = path("config/Parlavo/Parlavo.conf");
  ASSERT_EQ(runWrite({"store", config, "selectedModel", "base"}).status, 0);
  const auto before = filesBelow(path("config"));
  for (const char* fault : {"write:ENOSPC:/config/Parlavo/", "write:EIO:/config/Parlavo/",
                            "rename:EIO:/config/Parlavo/Parlavo.conf$", "rename:ENOSPC:/config/Parlavo/Parlavo.conf$"}) {
    SCOPED_TRACE(fault);
    Outcome outcome = runWrite({"store", config, "selectedModel", "small"}, fault);
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(file.string()), std::string::npos) << outcome.output;
    EXPECT_EQ(filesBelow(path("config")), before) << "the file and its folder are as they were";
    EXPECT_NE(outcome.output.find("selectedModel=base"), std::string::npos) << "later reads see the file's value";
  }
  ASSERT_EQ(runWrite({"store", config, "selectedModel", "small"}).status, 0);
  EXPECT_EQ(QSettings(QString::fromStdString(file.string()), QSettings::IniFormat).value("selectedModel").toString(),
            "small");
}

TEST_F(WriteFaultTest, AnAutostartEntryThatCannotBeWrittenNamesTheFileAndLeavesNoneHalfWritten) {
  const fs::path entry = path("autostart/parlavo.desktop");
  struct Case {
    const char* fault;
    bool replacing;  // an entry is there already
  };
  // A new entry is linked into place in one step, which no rename can fail.
  const Case cases[] = {{"write:ENOSPC:/autostart/", false}, {"write:EIO:/autostart/", false},
                        {"write:ENOSPC:/autostart/", true},  {"write:EIO:/autostart/", true},
                        {"rename:EIO:parlavo.desktop$", true}, {"rename:ENOSPC:parlavo.desktop$", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.replacing ? ", replacing an entry" : ", a new entry"));
    fs::remove_all(path("autostart"));
    if (c.replacing) {
      fs::create_directories(path("autostart"));
      std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Earlier\nExec=earlier\n";
    }
    const auto before = filesBelow(path("autostart"));
    Outcome outcome = runWrite({"autostart", entry.string()}, c.fault);
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(entry.string()), std::string::npos) << outcome.output;
    EXPECT_EQ(filesBelow(path("autostart")), before);
  }
  ASSERT_EQ(runWrite({"autostart", entry.string()}).status, 0);
  EXPECT_NE(filesBelow(path("autostart")).at("parlavo.desktop").find("Exec=\"/usr/bin/parlavo\""), std::string::npos);
}

// Across file systems (a folder on /dev/shm, a tmpfs) the models are copied, each file synced, before the
// old folder goes; a copy that fails, or cannot take its place, is removed and the old folder is whole.
TEST_F(WriteFaultTest, AModelsFolderMoveThatFailsLeavesTheOldFolderWhole) {
  testsupport::TemporaryFolder other{"/dev/shm/parlavo-models"};  // an absolute prefix is used as it is
  struct stat here {}, there {};
  if (::stat(folder_.path().c_str(), &here) != 0 || ::stat(other.path().c_str(), &there) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary folder's";
  const fs::path from = path("old/Models"), to = other.path() / "parlavo/models";
  fs::create_directories(from / "converted/openai_whisper-base/AudioEncoder.mlmodelc");
  std::ofstream(from / "converted/openai_whisper-base/AudioEncoder.mlmodelc/weights.safetensors")
      << std::string(3 << 20, 'w');
  std::ofstream(from / "converted/openai_whisper-base/config.json") << "{}";
  const auto models = filesBelow(from);
  for (const char* fault : {"write:ENOSPC:models.moving", "write:EIO:models.moving:2", "fsync:EIO:models.moving",
                            "fsync:ENOSPC:models.moving:1", "rename:EIO:models.moving"}) {
    SCOPED_TRACE(fault);
    Outcome outcome = runWrite({"move", from.string(), to.string()}, fault);
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(to.string()), std::string::npos) << outcome.output;
    EXPECT_EQ(filesBelow(from), models);
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(to.string() + ".moving")) << "the half-made copy is removed";
  }
  fs::create_directories(to.string() + ".moving");
  std::ofstream(to.string() + ".moving/weights.safetensors") << "left by a start killed while copying";
  Outcome outcome = runWrite({"move", from.string(), to.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(filesBelow(to), models);
  EXPECT_FALSE(fs::exists(from));
}

}  // namespace
}  // namespace parlavo
