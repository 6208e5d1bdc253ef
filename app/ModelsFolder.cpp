/*
 * Finds the folder for the models and moves it over from its legacy place. prepareModelsFolder
 * decides whether a move is needed; moveModelsFolder renames the folder or, between file systems,
 * copies it through a staging folder. Until the copy has its final name the old folder is left
 * untouched, so an interrupted move loses no models. Failures travel as exceptions up to
 * prepareModelsFolder, which logs them and returns a folder to use.
 */
#include "app/ModelsFolder.h"

#include <QDebug>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlavo {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 1 << 20;

fs::path dataHome() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString(); }

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, answering close's error (0 when none).
  int close() {
    const int result = ::close(fd_) == 0 ? 0 : errno;
    // Keeps the destructor from closing the number again, which may by then belong to another
    // file.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Copies one file's bytes and permissions and makes them durable before the caller goes on.
void copyFile(const fs::path& from, const fs::path& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("Cannot read", from, errno);
  const auto permissions = static_cast<mode_t>(fs::status(from).permissions());
  // O_EXCL refuses an existing target, so a copy cannot overwrite a file.
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions));
  if (out.get() < 0) fail("Cannot create", to, errno);
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("Cannot read", from, errno);
    if (got == 0) break;
    // A write may take less than it was given: of 1048576 bytes it might take 1000000, and the
    // next round writes the other 48576.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("Cannot write", to, errno);
      done += put;
    }
  }
  if (::fsync(out.get()) != 0) fail("Cannot write", to, errno);
  // Some file systems report a failed write only at close, so its result counts too.
  if (const int error = out.close()) fail("Cannot write", to, error);
}

void copyTree(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    // The iterator yields a directory before its contents, so the target's parent already exists.
    const fs::path target = to / fs::relative(entry.path(), from);
    // Links are tested first because is_directory and is_regular_file follow them; a link is
    // copied as a link, not as what it points to.
    if (entry.is_symlink()) fs::copy_symlink(entry.path(), target);
    else if (entry.is_directory()) fs::create_directory(target);
    else if (entry.is_regular_file()) copyFile(entry.path(), target);
  }
}

}  // namespace

fs::path modelsFolder() { return dataHome() / "parlavo" / "models"; }
fs::path legacyModelsFolder() { return dataHome() / "com.parlavo.app" / "Models"; }

void moveModelsFolder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (!fs::exists(from, error)) return;
  fs::create_directories(to.parent_path());
  if (fs::is_empty(to, error)) fs::remove(to);  // rename cannot replace it, a copy need not merge
  // On one file system this is the whole move, done in a single step. EXDEV is the one error that
  // leads on to copying.
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) fail("Cannot move " + from.string() + " to", to, errno);

  // Another file system: the copy is complete before it takes the new name, and the old folder goes last.
  const fs::path staging = to.parent_path() / (to.filename().string() + ".moving");
  fs::remove_all(staging);  // left by a start that was killed while copying
  try {
    copyTree(from, staging);
  } catch (const std::exception& failure) {
    // The error code keeps a failed cleanup from throwing in place of the failure being reported.
    fs::remove_all(staging, error);
    throw std::runtime_error(std::string(failure.what()) + "; the models stay in " + from.string());
  }
  if (::rename(staging.c_str(), to.c_str()) != 0) {
    // Saved because the cleanup can overwrite errno.
    const int cause = errno;
    fs::remove_all(staging, error);
    fail("Cannot move the copy of " + from.string() + " to", to, cause);
  }
  // The models are already in their new place, so a failure here leaves a surplus old folder and
  // loses nothing.
  fs::remove_all(from, error);
  if (error) fail("The models are in " + to.string() + " now, but cannot remove", from, error.value());
}

fs::path prepareModelsFolder() {
  const fs::path folder = modelsFolder(), legacy = legacyModelsFolder();
  std::error_code error;
  if (!fs::exists(legacy, error)) return folder;
  // An empty new folder does not count as holding models, and the move goes ahead.
  if (fs::exists(folder, error) && !fs::is_empty(folder, error)) {
    qWarning().noquote() << "Both" << QString::fromStdString(legacy.string()) << "and"
                         << QString::fromStdString(folder.string()) << "hold models; using the second";
    return folder;
  }
  try {
    moveModelsFolder(legacy, folder);
    qInfo().noquote() << "Moved the models from" << QString::fromStdString(legacy.string()) << "to"
                      << QString::fromStdString(folder.string());
    return folder;
  } catch (const std::exception& failure) {
    qWarning().noquote() << "Cannot move the models to their new folder:" << failure.what();
    // If just the removal of the old folder failed, the new one exists and is used. If the copy
    // failed, there is no new folder and the models are still in the legacy one.
    return fs::exists(folder, error) ? folder : legacy;
  }
}

}  // namespace parlavo
