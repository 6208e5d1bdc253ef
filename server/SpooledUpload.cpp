/*
 * Spools an upload into a nameless file that only its descriptor keeps alive. The constructor
 * opens the file, append writes at its end and counts the bytes, and path gives readers a way in
 * through the descriptor number. Failures of the system calls become exceptions that name the
 * folder.
 */
#include "server/SpooledUpload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veltran::server {

namespace {

// Reads errno, so call it directly after the failing call.
std::runtime_error failure(const std::string& what, const std::filesystem::path& folder) {
  return std::runtime_error("Cannot " + what + " the upload's temporary file in " + folder.string() + ": " +
                            std::strerror(errno));
}

// A new file in `folder` that has no name: O_TMPFILE where the file system supports it, otherwise a
// private file unlinked right after it is made.
int namelessFile(const std::filesystem::path& folder) {
  int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only the two errors that mean O_TMPFILE is unsupported lead to the fallback; others return -1
  // for the constructor to report.
  if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return descriptor;
  std::string pattern = (folder / "veltran-upload-XXXXXX").string();
  descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor >= 0) ::unlink(pattern.c_str());
  return descriptor;
}

}  // namespace

SpooledUpload::SpooledUpload(const std::filesystem::path& folder) : folder_(folder), descriptor_(namelessFile(folder)) {
  if (descriptor_ < 0) throw failure("create", folder_);
}

SpooledUpload::~SpooledUpload() { ::close(descriptor_); }

void SpooledUpload::append(const char* data, size_t size) {
  // write may take fewer bytes than asked, so the loop goes on from where it stopped, and repeats
  // a call that a signal interrupted.
  while (size > 0) {
    ssize_t written = ::write(descriptor_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw failure("write", folder_);
    data += written;
    size -= static_cast<size_t>(written);
    size_ += static_cast<uint64_t>(written);
  }
}

std::string SpooledUpload::path() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

}  // namespace veltran::server
