/*
 * Checks a lock tied to a file path: one holder at a time, waiting with retries, and giving up on
 * a stop request. The tests hold the lock in one object and try for it from another object, a
 * forked process or after a timed release by a second thread. Delays are multiples of the retry
 * interval, so a waiter has found the lock taken before it changes hands.
 */
#include "engine-support/base/FileLock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestProcess.h"

using quorvane::FileLock;
namespace fs = std::filesystem;

namespace {

class FileLockTest : public ::testing::Test {
 protected:
  testsupport::TemporaryFolder temporary_{"file-lock"};
  fs::path folder_ = temporary_.path();
  // The "locks" folder is not made here, so acquire has to create it along with the file.
  fs::path path_ = folder_ / "locks" / "model.lock";
};

TEST_F(FileLockTest, OneOwnerAtATimeAcrossProcessesAndObjects) {
  std::optional<FileLock> held = FileLock::acquire(path_);
  ASSERT_TRUE(held);
  EXPECT_FALSE(FileLock::tryAcquire(path_)) << "a second object of this process";
  pid_t child = ::fork();
  // _exit skips the child's destructors, which would otherwise delete the temporary folder that
  // the parent still uses.
  if (child == 0) _exit(FileLock::tryAcquire(path_) ? 1 : 0);
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process took the lock";
  held.reset();
  EXPECT_TRUE(FileLock::tryAcquire(path_));
  // Unlike acquire, tryAcquire does not create a missing file.
  EXPECT_FALSE(FileLock::tryAcquire(folder_ / "absent")) << "nothing to lock";
}

TEST_F(FileLockTest, AWaiterGetsTheLockOnceItIsFreedAndSaysOnceThatItWaits) {
  std::optional<FileLock> held = FileLock::acquire(path_);
  int waits = 0;
  std::jthread release([&] {
    // Four intervals span several retries, so a callback made on each retry would be counted more
    // than once.
    std::this_thread::sleep_for(4 * FileLock::kRetryInterval);
    held.reset();
  });
  EXPECT_TRUE(FileLock::acquire(path_, {}, [&] { ++waits; }));
  EXPECT_EQ(waits, 1);
}

TEST_F(FileLockTest, AFileRenamedAwayWhileWaitingIsNotTheOneLocked) {
  std::optional<FileLock> previous = FileLock::acquire(path_);
  std::jthread owner([&] {
    std::this_thread::sleep_for(2 * FileLock::kRetryInterval);
    fs::rename(path_, folder_ / "done");  // as a finished download moves its file into place
    previous.reset();
  });
  std::optional<FileLock> next = FileLock::acquire(path_);
  ASSERT_TRUE(next);
  // The old owner renames first and releases afterwards, so its release must be over before "done"
  // is tried.
  owner.join();
  EXPECT_TRUE(FileLock::tryAcquire(folder_ / "done")) << "the renamed file is not held";
  EXPECT_FALSE(FileLock::tryAcquire(path_)) << "the new file at the path is";
}

TEST_F(FileLockTest, AStopRequestEndsTheWait) {
  std::optional<FileLock> held = FileLock::acquire(path_);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(2 * FileLock::kRetryInterval);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileLock::acquire(path_, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
