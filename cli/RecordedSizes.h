#pragma once
// The byte sizes that the split of a run's inputs over array tasks is balanced by, recorded once per
// list of inputs, so that every task deals the same shares whenever it starts: a recording that was
// missing, still growing or replaced when one task started cannot move between shares (and so be
// transcribed by two tasks or by none). The first task to need the sizes reads them and records them in
// the output folder, as .veltran/sizes-<fingerprint of the list>.json; later tasks and reruns read the
// record. A file missing at that moment counts as 0 bytes. Plain functions; safe across processes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltran::cli {

// The hidden folder of `outputDir` that holds such records.
std::filesystem::path runRecordsFolder(const std::filesystem::path& outputDir);

// The sizes of `inputs`, in order, as recorded under `outputDir`, recording them first when no task has.
// Throws std::runtime_error naming the record when it cannot be written, or is damaged or of another
// list.
std::vector<uintmax_t> recordedInputSizes(const std::filesystem::path& outputDir, const std::vector<std::string>& inputs);

}  // namespace veltran::cli
