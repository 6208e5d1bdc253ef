#pragma once
// A FileLock is an exclusive advisory lock (flock) on one file or folder, shared by every process on the
// machine that locks the same path, and by separate FileLock objects within one process. It is released
// when the object is destroyed or the process ends, however it ends, so a lock never outlives its owner.
// A lock belongs to the file, not the name: locking a path whose file another process has renamed or
// removed meanwhile takes the file that stands there now. One object is used by one thread at a time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace quorvane {

class FileLock {
 public:
  // How often a waiting acquire() tries again.
  static constexpr std::chrono::milliseconds kRetryInterval{50};

  // Locks the file at `path`, creating it (and its folder) when absent, and waits while another owner
  // holds it, calling `waiting` once when it has to. Nothing once `stop` is requested before the lock is
  // had. Throws std::runtime_error naming the path when the file cannot be created or opened.
  static std::optional<FileLock> acquire(const std::filesystem::path& path, std::stop_token stop = {},
                                         const std::function<void()>& waiting = {});
  // The lock of the existing file or folder at `path` when nobody else holds it; nothing when someone
  // does or nothing is there.
  static std::optional<FileLock> tryAcquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The open descriptor of the locked file (read and write for acquire(), read-only for tryAcquire()),
  // owned by the lock.
  int descriptor() const { return descriptor_; }

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}

  int descriptor_ = -1;
};

}  // namespace quorvane
