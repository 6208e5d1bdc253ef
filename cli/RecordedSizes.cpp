/*
 * Gives every task of a run the same input sizes by way of one shared record file.
 * recordedInputSizes first looks for the record, then measures the files and tries to create it; a
 * task that loses that race drops its own measurements and reads the winner's. No lock is held, so
 * the agreement rests on the creation succeeding for one task only.
 */
#include "cli/RecordedSizes.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "cli/Fingerprint.h"
#include "engine-support/base/AtomicFile.h"
#include "engine/common/JSONCoding.h"

namespace veltran::cli {

namespace fs = std::filesystem;

namespace {

fs::path recordPath(const fs::path& outputDir, const std::vector<std::string>& inputs) {
  Fingerprint fingerprint;
  for (const auto& input : inputs) fingerprint.add(input);
  return runRecordsFolder(outputDir) / ("sizes-" + fingerprint.hex() + ".json");
}

std::vector<uintmax_t> currentSizes(const std::vector<std::string>& inputs) {
  std::vector<uintmax_t> sizes;
  for (const auto& input : inputs) {
    std::error_code error;
    uintmax_t size = fs::file_size(input, error);
    // On an error file_size answers the largest uintmax_t, which would outweigh all the other
    // inputs in the split, so 0 is stored instead.
    sizes.push_back(error ? 0 : size);
  }
  return sizes;
}

std::optional<std::vector<uintmax_t>> readRecord(const fs::path& record, const std::vector<std::string>& inputs) {
  std::ifstream in(record, std::ios::binary);
  // A record that cannot be opened counts as not there yet. One that opens but does not fit throws
  // below rather than being measured anew, since other tasks may have split by it already.
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    JSON parsed = JSON::parse(text);
    auto sizes = parsed.at("sizes").get<std::vector<uintmax_t>>();
    // The file name carries only a fingerprint, so the full list is compared too. The counts must
    // match because sizes belong to inputs by position.
    if (parsed.at("inputs").get<std::vector<std::string>>() == inputs && sizes.size() == inputs.size()) return sizes;
  } catch (const JSON::exception&) {
  }
  throw std::runtime_error("the recorded input sizes " + record.string() +
                           " are damaged or belong to another input list; remove the file once no task of "
                           "this run is running, and start the whole run again");
}

}  // namespace

fs::path runRecordsFolder(const fs::path& outputDir) { return outputDir / ".veltran"; }

std::vector<uintmax_t> recordedInputSizes(const fs::path& outputDir, const std::vector<std::string>& inputs) {
  const fs::path record = recordPath(outputDir, inputs);
  if (auto sizes = readRecord(record, inputs)) return *sizes;
  std::vector<uintmax_t> sizes = currentSizes(inputs);
  std::error_code error;
  fs::create_directories(record.parent_path(), error);
  if (quorvane::createFileAtomically(record, JSON{{"inputs", inputs}, {"sizes", sizes}}.dump() + "\n")) return sizes;
  // Another task recorded them first: its record holds.
  if (auto recorded = readRecord(record, inputs)) return *recorded;
  // Reached when the record was not created here and still cannot be opened. Returning this task's
  // own sizes instead could give it a different split from the others.
  throw std::runtime_error("cannot read the recorded input sizes " + record.string());
}

}  // namespace veltran::cli
