#pragma once
// A PartialDownload is the part of one file fetched so far, in its ".incomplete" file beside the
// destination, held under a FileLock for as long as the object lives: only its owner writes it, and a
// second download of the same file waits in open(). Bytes are appended with plain writes; the SHA-256 of
// the whole file can be kept as they arrive. Once complete it is synced and renamed into place. Used by
// one thread; errors are HubClientError (fileSystem) naming the file and the system's reason.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine-support/base/FileLock.h"
#include "engine-support/hub/Sha256.h"

namespace quorvane {

class PartialDownload {
 public:
  // The partial file at `path`, created empty when absent, locked; waits while another download holds
  // it, calling `waiting` once. Nothing once `stop` is requested first.
  static std::optional<PartialDownload> open(const std::filesystem::path& path, std::stop_token stop,
                                             const std::function<void()>& waiting);

  const std::filesystem::path& path() const { return path_; }
  int64_t size() const { return size_; }

  // From now on digest() covers the whole file: the bytes already there are read once.
  void keepDigest();
  // The SHA-256 of the file's bytes, as lowercase hexadecimal. Requires: keepDigest() was called.
  std::string digest();

  void append(std::string_view bytes);
  // Empties the file, to fetch it again from its first byte.
  void restart();
  // Flushes the bytes to the disk and renames the file to `destination`. A failed flush removes the file.
  void moveTo(const std::filesystem::path& destination);
  // Removes the file.
  void discard();

 private:
  PartialDownload(FileLock lock, std::filesystem::path path, int64_t size);
  [[noreturn]] void fail(const std::string& action) const;

  FileLock lock_;
  std::filesystem::path path_;
  int64_t size_;
  std::unique_ptr<Sha256> digest_;  // null until keepDigest()
};

}  // namespace quorvane
