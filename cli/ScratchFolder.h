#pragma once
// A private folder under the system's temporary folder for files a command needs only while it runs;
// removed with everything in it when the object goes. Owned by one thread.

#include <filesystem>

namespace veltran::cli {

class ScratchFolder {
 public:
  // Throws std::runtime_error when the folder cannot be created.
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace veltran::cli
