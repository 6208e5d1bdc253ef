// Parlavo's file writes when the disk fails: libfiu's POSIX wrappers are preloaded into this test (see
// tests/CMakeLists.txt), and each case switches one fault point on (write or rename failing with ENOSPC
// or EIO) around one write: the preferences, the autostart entry, the move of the models folder. Every
// case must fail with a message naming the file, leave what was on disk as it was (no half-written file,
// no temporary left behind), and complete when run again without the fault. (Qt's saves ignore a failing
// fsync, so it has no case.) The process starts no threads and no window: libfiu's wrappers of malloc
// can deadlock against a library being loaded on another thread, which Qt's interface does at start.
#include "app/LoginItem.h"
#include "app/ModelsFolder.h"
#include "app/Preferences.h"

#include "support/TestProcess.h"

#include <QSettings>
#include <QTemporaryDir>

#include <fiu-control.h>
#include <fiu.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace parlavo {
namespace {

namespace fs = std::filesystem;

struct Fault {
  const char* name;
  const char* point;  // libfiu's name of the failing call
  int error;
};

const Fault kFaults[] = {
    {"writeNoSpace", "posix/io/rw/write", ENOSPC},
    {"writeIoError", "posix/io/rw/write", EIO},
    {"renameIoError", "posix/io/dir/rename", EIO},
    {"renameNoSpace", "posix/io/dir/rename", ENOSPC},
};

// Fails every call of the fault's point while it lives.
class Injected {
 public:
  explicit Injected(const Fault& fault) : point_(fault.point) {
    fiu_enable(point_, 1, reinterpret_cast<void*>(std::intptr_t(fault.error)), 0);
  }
  ~Injected() { fiu_disable(point_); }
  Injected(const Injected&) = delete;
  Injected& operator=(const Injected&) = delete;

 private:
  const char* point_;
};

using testsupport::filesBelow;

class WriteFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || std::string(preload).find("fiu_posix_preload") == std::string::npos)
      GTEST_SKIP() << "needs libfiu's POSIX preload (not in the sanitizer build, whose runtime must load first)";
    fiu_init(0);
    ASSERT_TRUE(folder_.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path() + "/config");
  }

  fs::path path(const char* name) const { return fs::path(folder_.path().toStdString()) / name; }

  QTemporaryDir folder_;
};

TEST_F(WriteFaultTest, APreferenceThatCannotBeSavedNamesTheFileAndKeepsTheEarlierValue) {
  storePreference("selectedModel", "base");
  const auto before = filesBelow(path("config"));
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    try {
      Injected injected(fault);
      storePreference("selectedModel", "small");
      ADD_FAILURE() << "the write was reported as saved";
    } catch (const PreferenceWriteError& error) {
      EXPECT_NE(std::string(error.what()).find(preferences().fileName().toStdString()), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(filesBelow(path("config")), before) << "the file and its folder are as they were";
    EXPECT_EQ(preferences().value("selectedModel").toString(), "base");
  }
  storePreference("selectedModel", "small");
  EXPECT_EQ(QSettings(preferences().fileName(), QSettings::IniFormat).value("selectedModel").toString(), "small");
}

TEST_F(WriteFaultTest, AnAutostartEntryThatCannotBeWrittenNamesTheFileAndLeavesNoneHalfWritten) {
  const QString entryPath = folder_.path() + "/autostart/parlavo.desktop";
  AutostartEntry entry(entryPath, "/usr/bin/parlavo");
  for (bool replacing : {false, true}) {
    if (replacing) entry.registerItem();
    else entry.unregisterItem();
    const auto before = filesBelow(path("autostart"));
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE(std::string(fault.name) + (replacing ? ", replacing an entry" : ", new entry"));
      std::string message;
      try {
        Injected injected(fault);
        entry.registerItem();
      } catch (const std::runtime_error& error) {
        message = error.what();
      }
      // A new entry is linked into place in one step, which no rename can fail.
      if (message.empty() && !replacing && std::string(fault.point).ends_with("rename")) {
        entry.unregisterItem();
        continue;
      }
      EXPECT_NE(message.find(entryPath.toStdString()), std::string::npos) << message;
      EXPECT_EQ(filesBelow(path("autostart")), before);
      EXPECT_EQ(entry.isEnabled(), replacing);
    }
  }
  entry.unregisterItem();
  entry.registerItem();
  EXPECT_TRUE(entry.isEnabled());
  EXPECT_NE(filesBelow(path("autostart")).at("parlavo.desktop").find("Exec=\"/usr/bin/parlavo\""), std::string::npos);
}

// The first rename of a move fails with EXDEV (the new folder is on another file system); with a
// rename fault, the second one (the finished copy into place) fails with that fault's error.
struct CrossDevice {
  int renames = 0;
  int secondError = 0;
};
CrossDevice crossDevice;

int failRenames(const char*, int* failnum, void** failinfo, unsigned*) {
  const int call = ++crossDevice.renames;
  const int error = call == 1 ? EXDEV : call == 2 ? crossDevice.secondError : 0;
  *failnum = 1;
  *failinfo = reinterpret_cast<void*>(std::intptr_t(error));
  return error;
}

void moveAcrossFileSystems(const fs::path& from, const fs::path& to, int secondRenameError) {
  crossDevice = {0, secondRenameError};
  fiu_enable_external("posix/io/dir/rename", 1, nullptr, 0, failRenames);
  try {
    moveModelsFolder(from, to);
  } catch (...) {
    fiu_disable("posix/io/dir/rename");
    throw;
  }
  fiu_disable("posix/io/dir/rename");
}

// Across file systems the models are copied before the old folder goes; a copy that fails, or cannot
// take its place, is removed and the old folder is whole.
TEST_F(WriteFaultTest, AModelsFolderMoveThatFailsLeavesTheOldFolderWhole) {
  const fs::path from = path("old/Models"), to = path("share/parlavo/models");
  fs::create_directories(from / "converted/openai_whisper-base/AudioEncoder.mlmodelc");
  std::ofstream(from / "converted/openai_whisper-base/AudioEncoder.mlmodelc/weights.safetensors")
      << std::string(3 << 20, 'w');
  std::ofstream(from / "converted/openai_whisper-base/config.json") << "{}";
  const auto models = filesBelow(from);
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    const bool renameFault = std::string(fault.point).ends_with("rename");
    std::string message;
    try {
      if (renameFault) {
        moveAcrossFileSystems(from, to, fault.error);
      } else {
        Injected injected(fault);
        moveAcrossFileSystems(from, to, 0);
      }
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    ASSERT_FALSE(message.empty()) << "the move was reported as done";
    EXPECT_NE(message.find(to.string()), std::string::npos) << message;
    EXPECT_NE(message.find(std::strerror(fault.error)), std::string::npos) << message;
    EXPECT_EQ(filesBelow(from), models);
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(to.string() + ".moving")) << "the half-made copy is removed";
  }
  fs::create_directories(to.string() + ".moving");
  std::ofstream(to.string() + ".moving/weights.safetensors") << "left by a start killed while copying";
  moveAcrossFileSystems(from, to, 0);
  EXPECT_EQ(crossDevice.renames, 2) << "the copy was renamed into place";
  EXPECT_EQ(filesBelow(to), models);
  EXPECT_FALSE(fs::exists(from));
}

}  // namespace
}  // namespace parlavo
