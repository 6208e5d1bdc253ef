#pragma once
// A completion stamp says that a model folder the download prepared is whole. Written last, into the
// folder (as ".complete"), it lists every file there with its size. A folder counts as ready only when
// its stamp is there, names the models a transcription needs, and every file it lists is there with
// that size: a folder whose preparation was cut short, or that lost a file since, does not. Stateless
// functions; the caller keeps others from preparing the same folder meanwhile (the download's lock).

#include <filesystem>

namespace veltran {

inline constexpr const char* kCompletionStampName = ".complete";

// Lists the folder's files in its stamp. Throws std::runtime_error naming the stamp when it cannot be
// written.
void writeCompletionStamp(const std::filesystem::path& folder);
// Takes the stamp away before the folder's files change.
void removeCompletionStamp(const std::filesystem::path& folder);
bool isCompleteModelFolder(const std::filesystem::path& folder);

}  // namespace veltran
