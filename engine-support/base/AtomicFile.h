#pragma once
// Whole-file writes that never leave a partial file behind: the bytes go to a temporary file beside the
// target, which is renamed into place only once complete. Safe to call from any thread for distinct paths.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

namespace quorvane {

// Writes what `writeContents` streams to `path`, replacing any existing file. Throws std::runtime_error
// naming the path when the file cannot be written (and passes on what writeContents throws); the target
// is then unchanged and no temporary file remains.
void writeFileAtomically(const std::filesystem::path& path, const std::function<void(std::ostream&)>& writeContents);
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvane
