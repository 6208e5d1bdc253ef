#pragma once
// Whole-file writes that never leave a partial file behind: the bytes go to a temporary file of a name
// of its own beside the target (".<name>.<8 hex digits>.partial"), are flushed to the disk, and the file
// is renamed into place only once complete, so readers see the old file or the new one and two writers
// of one path never meet. A writer holds a lock on its temporary file until the rename, which tells a
// live writer's file from one a killed process left behind. Safe to call from any thread and process.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

namespace quorvane {

// Writes what `writeContents` streams to `path`, replacing any existing file. Throws std::system_error
// holding the system's first error, its message "Cannot write <path>: <reason>", when the file cannot be
// written (and passes on what writeContents throws); the target is then unchanged and no temporary file
// remains.
void writeFileAtomically(const std::filesystem::path& path, const std::function<void(std::ostream&)>& writeContents);
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Like writeFileAtomically, but never replaces: answers false, leaving the existing file as it is, when
// `path` already exists (another writer was first), true when this call created it.
bool createFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that writers killed mid-write left in `folder` (those no live writer
// holds). Answers how many it removed; a folder that cannot be read has none.
size_t removeAbandonedTemporaryFiles(const std::filesystem::path& folder);

}  // namespace quorvane
