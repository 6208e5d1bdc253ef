// Atomic whole-file writes: concurrent writers of one path, the error a failed write reports, what a
// failed or refused write leaves, and the clean-up of temporary files that killed writers left.
#include "engine-support/base/AtomicFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "support/TestProcess.h"

namespace fs = std::filesystem;
using quorvane::createFileAtomically;
using quorvane::removeAbandonedTemporaryFiles;
using quorvane::writeFileAtomically;

namespace {

// A file that cannot be opened reads as an empty string, so a reader that finds its target
// missing, even for a moment, sees a text that matches no written version.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names starting with a dot are listed too, so a temporary file left beside the target shows up in
// the comparisons.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Returns the message of the failure, or a text that no expected message equals, so a write that
// wrongly succeeds shows up as a plain mismatch.
std::string writeError(const fs::path& path, std::string_view bytes) {
  try {
    writeFileAtomically(path, bytes);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(AtomicFileTest, TwoWritersOfOnePathBothSucceedAndReadersSeeOnlyWholeVersions) {
  testsupport::TemporaryFolder folder;
  const fs::path target = folder.path() / "shared.txt";
  // The two versions differ in both length and letter, so a truncated text or a mix of the two
  // equals neither.
  const std::string versions[] = {std::string(3000, 'a'), std::string(5000, 'b')};
  // The target exists before the reader starts, so an empty read counts as torn from the first
  // pass on.
  writeFileAtomically(target, versions[0]);
  constexpr int kWrites = 400;
  std::atomic<int> failures{0}, torn{0};
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      std::string seen = readText(target);
      if (seen != versions[0] && seen != versions[1]) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const auto& version : versions)
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        try {
          writeFileAtomically(target, version);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& writer : writers) writer.join();
  // The flag drops only after both writers are done, so reads overlap all 800 writes; joining the
  // reader before this would wait for ever.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(entries(folder.path()), std::set<std::string>{"shared.txt"});
}

TEST(AtomicFileTest, AFailedWriteNamesTheFileAndTheFirstErrorAndLeavesNothing) {
  testsupport::TemporaryFolder folder;
  // A rename onto a folder that holds a file fails; the clean-up after it must not hide why.
  fs::create_directories(folder.path() / "taken" / "inside");
  EXPECT_EQ(writeError(folder.path() / "taken", "text"),
            "Cannot write " + (folder.path() / "taken").string() + ": " + std::strerror(EISDIR));
  // A missing parent folder is an error, not something the write creates; the list of entries at
  // the end has no "absent".
  EXPECT_EQ(writeError(folder.path() / "absent" / "file.txt", "text"),
            "Cannot write " + (folder.path() / "absent" / "file.txt").string() + ": " + std::strerror(ENOENT));

  writeFileAtomically(folder.path() / "kept.txt", "old");
  // The writer callback fails after putting 100000 bytes into the stream. Its own exception type
  // must come through unchanged, and the old text must stay.
  EXPECT_THROW(writeFileAtomically(folder.path() / "kept.txt",
                                   [](std::ostream& out) {
                                     out << std::string(100000, 'x');
                                     throw std::invalid_argument("the writer gave up");
                                   }),
               std::invalid_argument);
  EXPECT_EQ(readText(folder.path() / "kept.txt"), "old");
  EXPECT_EQ(entries(folder.path()), (std::set<std::string>{"kept.txt", "taken"}));
}

TEST(AtomicFileTest, CreatingNeverReplacesAndFilesGetTheUsualPermissions) {
  testsupport::TemporaryFolder folder;
  const fs::path target = folder.path() / "first.json";
  // The mask belongs to the whole process, so it is put back before any assertion can leave the
  // test. With 022, the usual 0666 becomes 0644; a file still at mkstemp's 0600 would fail the
  // check below.
  const mode_t mask = ::umask(022);
  EXPECT_TRUE(createFileAtomically(target, "first"));
  // An existing target is an ordinary false, not an exception, and the refused text leaves no
  // temporary file behind.
  EXPECT_FALSE(createFileAtomically(target, "second"));
  writeFileAtomically(folder.path() / "written.txt", "text");
  ::umask(mask);
  EXPECT_EQ(readText(target), "first");
  for (const char* name : {"first.json", "written.txt"}) {
    struct stat status {};
    ASSERT_EQ(::stat((folder.path() / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u) << name;
  }
  EXPECT_EQ(entries(folder.path()), (std::set<std::string>{"first.json", "written.txt"}));
}

TEST(AtomicFileTest, AbandonedTemporaryFilesAreRemovedAndALiveWriterKeepsItsOwn) {
  testsupport::TemporaryFolder folder;
  // Both names have a leading dot, eight hexadecimal digits and the ending. In the list below,
  // "notes.partial" lacks the dot and ".x.partial" the digits, so the clean-up must leave them
  // alone.
  const std::string abandoned = ".talk.txt.0123abcd.partial", live = ".talk.srt.89abcdef.partial";
  for (const char* name : {".talk.txt.0123abcd.partial", ".talk.srt.89abcdef.partial", "notes.partial",
                           ".x.partial", "talk.txt"})
    std::ofstream(folder.path() / name) << "bytes";
  // A flock lock belongs to one open of the file, so it holds against a second open even within
  // this process. The descriptor stands in for a writer that is still at work and must stay open
  // until the clean-up has run.
  int held = ::open((folder.path() / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(removeAbandonedTemporaryFiles(folder.path()), 1u);
  ::close(held);
  EXPECT_EQ(entries(folder.path()), (std::set<std::string>{live, "notes.partial", ".x.partial", "talk.txt"}));
  EXPECT_EQ(removeAbandonedTemporaryFiles(folder.path() / "absent"), 0u);
}

}  // namespace
