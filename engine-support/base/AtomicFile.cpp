/*
 * Streams the contents into a sibling file and renames it over the target; the byte-string
 * overload goes through the streaming one.
 */
#include "engine-support/base/AtomicFile.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace quorvane {

void writeFileAtomically(const std::filesystem::path& path, const std::function<void(std::ostream&)>& writeContents) {
  std::filesystem::path temporary = path;
  // A sibling lies in the target's own directory, so the rename normally stays within one
  // filesystem.
  temporary += ".partial";
  std::error_code error;
  try {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (file) writeContents(file);
    // Closing flushes the buffered bytes, so a late write failure such as a full disk shows in the
    // check below, before the rename.
    file.close();
    if (!file) throw std::runtime_error("Cannot write " + path.string() + " (is the folder present and writable?)");
  } catch (...) {
    std::filesystem::remove(temporary, error);
    throw;
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    throw std::runtime_error("Cannot write " + path.string() + ": " + error.message());
  }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  writeFileAtomically(path, [bytes](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

}  // namespace quorvane
