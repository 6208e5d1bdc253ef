/*
 * Takes an exclusive flock on a path in two steps: open the file and lock its descriptor without
 * blocking, then compare device and inode to see that the path still names that file. Both ways of
 * acquiring share this check; one repeats it until it succeeds or a stop is requested, the other
 * tries once. The resulting object owns the descriptor, and closing it gives up the lock.
 */
#include "engine-support/base/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine-support/base/Utilities.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// Whether the open file is still the one at `path`: the owner before us may have renamed it away.
bool standsAt(int descriptor, const fs::path& path) {
  struct stat opened {}, named {};
  return ::fstat(descriptor, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

enum class Attempt { locked, held, moved };

Attempt tryLock(int descriptor, const fs::path& path) {
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return Attempt::held;
  // The comparison has to follow the flock: the file can be renamed between open() and the lock,
  // and a lock on the renamed file would exclude nobody who opens the path afterwards.
  return standsAt(descriptor, path) ? Attempt::locked : Attempt::moved;
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const fs::path& path, std::stop_token stop,
                                          const std::function<void()>& waiting) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);  // a failure shows in open() below
  bool told = false;
  while (!stop.stop_requested()) {
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
      const int error = errno;
      throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(error));
    }
    // Owns the descriptor from here on, so each way out of this pass closes it, including an
    // exception from waiting().
    FileLock lock(descriptor);
    for (;;) {
      Attempt attempt = tryLock(descriptor, path);
      if (attempt == Attempt::locked) return lock;
      if (attempt == Attempt::moved) break;  // open what stands there now
      if (!told && waiting) waiting();
      told = true;
      if (!ConcurrencyUtilities::sleep(kRetryInterval, stop)) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<FileLock> FileLock::tryAcquire(const fs::path& path) {
  // Without O_CREAT a missing path yields nothing, and read-only access lets a folder be opened,
  // which O_RDWR would refuse.
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  FileLock lock(descriptor);
  if (tryLock(descriptor, path) != Attempt::locked) return std::nullopt;
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);  // closing the last descriptor releases the lock
}

}  // namespace quorvane
