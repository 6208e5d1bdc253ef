#pragma once
// An uploaded file kept on disk while its request lives. The file has no name from the start (created
// unlinked in the temporary folder, mode 0600), so nothing of an upload outlives its request on any path,
// a crash included; the engine reads it through path(), this process's "/proc/self/fd/N" link. Written by
// one thread, then read through path() by others; the descriptor closes with the object.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace veltran::server {

class SpooledUpload {
 public:
  // Throws std::runtime_error when the folder cannot hold a temporary file.
  explicit SpooledUpload(const std::filesystem::path& folder = std::filesystem::temp_directory_path());
  ~SpooledUpload();
  SpooledUpload(const SpooledUpload&) = delete;
  SpooledUpload& operator=(const SpooledUpload&) = delete;

  // Appends the bytes. Throws std::runtime_error when they cannot be written (a full disk).
  void append(const char* data, size_t size);
  uint64_t size() const { return size_; }
  // A path that opens the file, for as long as this object lives.
  std::string path() const;

 private:
  std::filesystem::path folder_;
  int descriptor_ = -1;
  uint64_t size_ = 0;
};

}  // namespace veltran::server
