#include "engine-support/base/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <regex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

namespace quorvane {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBufferBytes = 1 << 16;
constexpr const char* kSuffix = ".partial";
const std::regex kTemporaryName(R"(\..+\.[0-9a-f]{8}\.partial)");

bool sameFile(int descriptor, const fs::path& path) {
  struct stat open {}, named {};
  return fstat(descriptor, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// A stream buffer over a file descriptor that remembers the first error of its writes.
class DescriptorBuffer final : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor), buffer_(kBufferBytes, '\0') {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (count < epptr() - pptr()) return std::streambuf::xsputn(data, count);
    if (!drain() || !writeAll(data, size_t(count))) return 0;
    return count;
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const size_t pending = size_t(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return writeAll(buffer_.data(), pending);
  }
  bool writeAll(const char* data, size_t count) {
    while (count > 0 && error_ == 0) {
      ssize_t written = ::write(descriptor_, data, count);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? errno : EIO;
        break;
      }
      data += written;
      count -= size_t(written);
    }
    return error_ == 0;
  }

  int descriptor_;
  std::string buffer_;
  int error_ = 0;
};

// The temporary file of one write: created under a fresh name, locked while it lives, removed unless
// committed. Keeps the first error of the write.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target) : target_(target) {
    fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device random;
    for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
      char tag[9];
      std::snprintf(tag, sizeof tag, "%08x", unsigned(random()));
      path_ = folder / ("." + target.filename().string() + "." + tag + kSuffix);
      descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (descriptor_ < 0 && errno != EEXIST) fail(errno);
      if (descriptor_ >= 0 && !lockedInPlace()) {
        ::close(descriptor_);
        descriptor_ = -1;
      }
    }
    if (descriptor_ < 0) throwError();
  }
  ~TemporaryFile() {
    if (!committed_) ::unlink(path_.c_str());
    ::close(descriptor_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int descriptor() const { return descriptor_; }
  void fail(int error) {
    if (error_ == 0) error_ = error;
    throwError();
  }

  // Flushes the bytes to the disk and moves the file to the target: replacing it, or else only when the
  // target does not exist yet (answers false when it does).
  bool commit(bool replace) {
    if (::fsync(descriptor_) != 0 && errno != EINVAL) fail(errno);  // EINVAL: this file system keeps no disk
    if (replace) {
      if (::rename(path_.c_str(), target_.c_str()) != 0) fail(errno);
      committed_ = true;
      return true;
    }
    if (::link(path_.c_str(), target_.c_str()) != 0) {
      if (errno == EEXIST) return false;
      fail(errno);
    }
    return true;
  }

 private:
  // Takes the lock. A cleaner that took the new file for an abandoned one before that may have removed
  // it: then the name must be made again. Where the file system has no locks, no cleaner can take it.
  bool lockedInPlace() const {
    int locked;
    do locked = ::flock(descriptor_, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return locked != 0 || sameFile(descriptor_, path_);
  }
  [[noreturn]] void throwError() const {
    throw std::system_error(error_ ? error_ : EIO, std::generic_category(), "Cannot write " + target_.string());
  }

  fs::path target_;
  fs::path path_;
  int descriptor_ = -1;
  int error_ = 0;
  bool committed_ = false;
};

bool writeFile(const fs::path& path, const std::function<void(std::ostream&)>& writeContents, bool replace) {
  TemporaryFile file(path);
  DescriptorBuffer buffer(file.descriptor());
  std::ostream out(&buffer);
  writeContents(out);
  out.flush();
  if (buffer.error() != 0) file.fail(buffer.error());
  if (!out) file.fail(EIO);
  return file.commit(replace);
}

}  // namespace

void writeFileAtomically(const fs::path& path, const std::function<void(std::ostream&)>& writeContents) {
  writeFile(path, writeContents, true);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  writeFile(path, [bytes](std::ostream& out) { out.write(bytes.data(), std::streamsize(bytes.size())); }, true);
}

bool createFileAtomically(const fs::path& path, std::string_view bytes) {
  return writeFile(path, [bytes](std::ostream& out) { out.write(bytes.data(), std::streamsize(bytes.size())); },
                   false);
}

size_t removeAbandonedTemporaryFiles(const fs::path& folder) {
  size_t removed = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!std::regex_match(entry.path().filename().string(), kTemporaryName)) continue;
    int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) continue;
    // A live writer holds its lock until its file has been renamed away.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && sameFile(descriptor, entry.path()) &&
        ::unlink(entry.path().c_str()) == 0)
      ++removed;
    ::close(descriptor);
  }
  return removed;
}

}  // namespace quorvane
