#pragma once
// Where Parlavo keeps its models: $XDG_DATA_HOME/parlavo/models (~/.local/share/parlavo/models).
// Earlier versions kept them in <data home>/com.parlavo.app/Models, and the first start after the change
// moves that folder over: a rename on the same file system; across file systems a copy into a folder
// beside the new place, renamed into place once every file is complete and on disk, and only then the
// old folder removed. A move that fails removes its half-made copy and leaves the old folder whole.
// Call at start, after the single-instance check (one process moves); not thread-safe.

#include <filesystem>

namespace parlavo {

// The models folder and the one earlier versions used.
std::filesystem::path modelsFolder();
std::filesystem::path legacyModelsFolder();

// Moves the folder `from` to `to`, which must not exist or be empty, as described above. Does nothing
// when `from` does not exist. Throws std::runtime_error naming the file or folder that could not be
// moved, copied or removed; the models are then whole in `from`, or already whole in `to` when only
// removing `from` failed.
void moveModelsFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder to use from now on: modelsFolder(), after moving the legacy folder there when only that
// one exists. When the move fails the reason is logged and the legacy folder, still whole, is used; a
// later start tries again.
std::filesystem::path prepareModelsFolder();

}  // namespace parlavo
