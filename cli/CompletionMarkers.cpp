/*
 * Decides whether an input's earlier outputs can stand, by comparing JSON records built the same
 * way when a marker is written and when it is checked. markFinished stores the input's state, the
 * run settings and a record of each output; finished rebuilds these from disk and gives back the
 * stored figures only if they are equal. The caller must remove the marker before it changes
 * outputs and call markFinished only once they are written.
 */
#include "cli/CompletionMarkers.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "cli/Fingerprint.h"
#include "engine-support/base/AtomicFile.h"

namespace veltran::cli {

namespace fs = std::filesystem;

namespace {

// Files up to this size are fingerprinted by content; larger ones (weights) by size and time only, so
// that a task does not read gigabytes before its first file.
constexpr uintmax_t kContentFingerprintLimit = 1 << 20;

std::string readAll(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, not as an exception.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t modificationTime(const fs::path& file) {
  return fs::last_write_time(file).time_since_epoch().count();
}

// What the marker records of one output: its name, size and a fingerprint of its bytes, so that a marker
// vouches only for the very outputs it was written after.
JSON outputRecord(const fs::path& outputDir, const std::string& file) {
  std::string bytes = readAll(outputDir / file);
  Fingerprint fingerprint;
  fingerprint.add(bytes);
  return {{"file", file}, {"size", bytes.size()}, {"fingerprint", fingerprint.hex()}};
}

JSON outputRecords(const fs::path& outputDir, const std::vector<std::string>& files) {
  JSON records = JSON::array();
  for (const auto& file : files) records.push_back(outputRecord(outputDir, file));
  return records;
}

std::optional<JSON> readMarker(const fs::path& path) {
  std::error_code error;
  // The error_code overload makes an absent marker an ordinary answer. An empty one fails to parse
  // below and counts as absent too.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  try {
    return JSON::parse(readAll(path));
  } catch (const JSON::exception&) {
    return std::nullopt;  // a damaged marker proves nothing
  }
}

}  // namespace

std::string modelFingerprint(const fs::path& modelFolder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(modelFolder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no specified order, so without the sort an unchanged folder could give
  // different fingerprints.
  std::sort(files.begin(), files.end());
  Fingerprint fingerprint;
  for (const auto& file : files) {
    uintmax_t size = fs::file_size(file);
    fingerprint.add(fs::relative(file, modelFolder).string());
    fingerprint.add(std::to_string(size));
    // A file of 1048576 bytes still goes in by content, one of 1048577 by its time, so copying
    // large weights with a new time changes the result.
    fingerprint.add(size <= kContentFingerprintLimit ? readAll(file) : std::to_string(modificationTime(file)));
  }
  return fingerprint.hex();
}

CompletionMarkers::CompletionMarkers(fs::path outputDir, JSON runSettings)
    : outputDir_(std::move(outputDir)), runSettings_(std::move(runSettings)) {}

fs::path CompletionMarkers::markerPath(const std::string& name) const { return outputDir_ / (name + ".done"); }

JSON CompletionMarkers::inputState(const std::string& input) const {
  std::error_code error;
  fs::path absolute = fs::absolute(input, error);
  JSON state;
  // Normalising is textual: "a/../b.wav" and "b.wav" give the same path, but symbolic links are
  // not resolved.
  state["path"] = (error ? fs::path(input) : absolute).lexically_normal().string();
  uintmax_t size = fs::file_size(input, error);
  // Each call resets `error`, so size and time turn null independently.
  state["size"] = error ? JSON(nullptr) : JSON(size);
  auto time = fs::last_write_time(input, error);
  state["modified"] = error ? JSON(nullptr) : JSON(int64_t(time.time_since_epoch().count()));
  return state;
}

std::optional<InputFigures> CompletionMarkers::finished(const std::string& input, const std::string& name,
                                                        const std::vector<std::string>& outputFiles) const {
  std::optional<JSON> marker = readMarker(markerPath(name));
  // value() throws on anything but an object, for example a marker holding "[]".
  if (!marker || !marker->is_object()) return std::nullopt;
  // An absent key yields null, which never equals the input's object. These comparisons come
  // before any output is read.
  if (marker->value("settings", JSON()) != runSettings_ || marker->value("input", JSON()) != inputState(input))
    return std::nullopt;
  std::error_code error;
  for (const auto& file : outputFiles)
    if (!fs::is_regular_file(outputDir_ / file, error)) return std::nullopt;
  // Arrays compare in order, so the same files listed differently do not match.
  if (marker->value("outputs", JSON()) != outputRecords(outputDir_, outputFiles)) return std::nullopt;
  return InputFigures{marker->value("audioSeconds", 0.0), marker->value("processingSeconds", 0.0)};
}

void CompletionMarkers::markFinished(const std::string& input, const std::string& name,
                                     const std::vector<std::string>& outputFiles, const InputFigures& figures) const {
  JSON marker;
  marker["input"] = inputState(input);
  marker["settings"] = runSettings_;
  // Reads the outputs back from disk, so they must be complete by now.
  marker["outputs"] = outputRecords(outputDir_, outputFiles);
  marker["audioSeconds"] = figures.audioSeconds;
  marker["processingSeconds"] = figures.processingSeconds;
  quorvane::writeFileAtomically(markerPath(name), marker.dump(2) + "\n");
}

void removeCompletionMarker(const fs::path& outputDir, const std::string& name) {
  fs::path marker = outputDir / (name + ".done");
  std::error_code error;
  // remove also returns false for a missing marker, but leaves `error` clear, so only real
  // failures throw.
  if (!fs::remove(marker, error) && error)
    throw std::runtime_error("Cannot remove the completion marker " + marker.string() + ": " + error.message());
}

}  // namespace veltran::cli
