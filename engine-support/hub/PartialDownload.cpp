/*
 * Keeps a locked file on disk, its known size and an optional running SHA-256 in step while bytes
 * are added. open() takes the lock before measuring, append() advances file, digest and size
 * together, and restart() sets all three back to nothing. keepDigest() has to run before digest(),
 * which reads the hash it creates.
 */
#include "engine-support/hub/PartialDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine-support/hub/HubClient.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {
constexpr size_t kReadChunk = 1 << 20;
}

std::optional<PartialDownload> PartialDownload::open(const fs::path& path, std::stop_token stop,
                                                     const std::function<void()>& waiting) {
  std::optional<FileLock> lock;
  try {
    lock = FileLock::acquire(path, stop, waiting);
  } catch (const std::runtime_error& error) {
    throw HubClientError(HubClientError::Kind::fileSystem, error.what());
  }
  if (!lock) return std::nullopt;
  PartialDownload partial(std::move(*lock), path, 0);
  // Measured only under the lock, since another download may have grown the file during the wait.
  // The seek also leaves the offset at the end, where append() continues.
  off_t end = ::lseek(partial.lock_.descriptor(), 0, SEEK_END);
  if (end < 0) partial.fail("read");
  partial.size_ = end;
  return partial;
}

PartialDownload::PartialDownload(FileLock lock, fs::path path, int64_t size)
    : lock_(std::move(lock)), path_(std::move(path)), size_(size) {}

// Reads errno first, before building the message can change it, so call it straight after the
// failing system call.
void PartialDownload::fail(const std::string& action) const {
  const int error = errno;
  throw HubClientError(HubClientError::Kind::fileSystem,
                       "Cannot " + action + " " + path_.string() + ": " + std::strerror(error));
}

void PartialDownload::keepDigest() {
  digest_ = std::make_unique<Sha256>();
  std::vector<char> buffer(kReadChunk);
  for (int64_t offset = 0; offset < size_;) {
    // pread leaves the file offset alone, so appending still continues at the end afterwards.
    ssize_t count = ::pread(lock_.descriptor(), buffer.data(), buffer.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) fail("read");
    digest_->update({buffer.data(), static_cast<size_t>(count)});
    offset += count;
  }
}

std::string PartialDownload::digest() { return digest_->hexDigest(); }

void PartialDownload::append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(lock_.descriptor(), bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("write");
    // A write may take only part of the bytes, say 60 of 100; just those are hashed and counted,
    // and the loop goes on with the other 40.
    if (digest_) digest_->update(bytes.substr(0, static_cast<size_t>(count)));
    size_ += count;
    bytes.remove_prefix(static_cast<size_t>(count));
  }
}

void PartialDownload::restart() {
  // Truncating does not move the offset; without the seek the next write would leave a gap of
  // zeros before it.
  if (::ftruncate(lock_.descriptor(), 0) != 0 || ::lseek(lock_.descriptor(), 0, SEEK_SET) != 0) fail("empty");
  size_ = 0;
  if (digest_) digest_->reset();
}

void PartialDownload::moveTo(const fs::path& destination) {
  if (::fsync(lock_.descriptor()) != 0) {
    // What the disk holds of the file is unknown now: it is fetched again next time.
    const int error = errno;
    discard();
    // Removing the file may overwrite errno, and fail() reports the flush error from it.
    errno = error;
    fail("write");
  }
  // A failed rename leaves the partial file in place, so its bytes can still be used.
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    throw HubClientError(HubClientError::Kind::fileSystem,
                         "Cannot move " + path_.string() + " to " + destination.string() + ": " + std::strerror(error));
  }
}

void PartialDownload::discard() { ::unlink(path_.c_str()); }

}  // namespace quorvane
