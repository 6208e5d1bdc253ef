/*
 * Decides whether an input can be skipped by comparing a stored JSON marker with the present state
 * of the disk. markFinished writes the input's state, the run settings and the output names;
 * finished rebuilds the same values and accepts the marker only if all are equal and the outputs
 * exist. Both sides build them through markerPath and inputState, so a change to either function
 * makes older markers miss instead of matching wrongly. Nothing is cached between calls.
 */
#include "cli/CompletionMarkers.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "engine-support/base/AtomicFile.h"

namespace veltran::cli {

namespace fs = std::filesystem;

namespace {

// Files up to this size are fingerprinted by content; larger ones (weights) by size and time only, so
// that a task does not read gigabytes before its first file.
constexpr uintmax_t kContentFingerprintLimit = 1 << 20;

// FNV-1a, 64 bits: stable across builds and machines, which std::hash is not.
struct Fingerprint {
  // Changing this start value or the multiplier below changes every fingerprint, and markers that
  // recorded the old one stop matching.
  uint64_t value = 14695981039346656037ull;
  void add(std::string_view bytes) {
    for (unsigned char byte : bytes) value = (value ^ byte) * 1099511628211ull;
    value = (value ^ 0xff) * 1099511628211ull;  // a separator, so "ab"+"c" differs from "a"+"bc"
  }
};

// A file that cannot be opened yields an empty string, not an exception; readMarker then fails to
// parse it and treats it as damaged.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t modificationTime(const fs::path& file) {
  // The tick unit and epoch belong to the platform's file clock, so the number serves for equality
  // checks, not as a portable date.
  return fs::last_write_time(file).time_since_epoch().count();
}

std::optional<JSON> readMarker(const fs::path& path) {
  std::error_code error;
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
  // Directory iteration has no specified order, and the hash depends on order, so sorting is what
  // makes it repeatable.
  std::sort(files.begin(), files.end());
  Fingerprint fingerprint;
  for (const auto& file : files) {
    uintmax_t size = fs::file_size(file);
    fingerprint.add(fs::relative(file, modelFolder).string());
    fingerprint.add(std::to_string(size));
    // A file of exactly 1,048,576 bytes is still read; one byte more and its time stands in for
    // the content, so merely touching it changes the fingerprint.
    fingerprint.add(size <= kContentFingerprintLimit ? readAll(file) : std::to_string(modificationTime(file)));
  }
  // Sixteen hexadecimal digits, zero-padded, plus the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fingerprint.value));
  return hex;
}

CompletionMarkers::CompletionMarkers(fs::path outputDir, JSON runSettings)
    : outputDir_(std::move(outputDir)), runSettings_(std::move(runSettings)) {}

fs::path CompletionMarkers::markerPath(const std::string& name) const { return outputDir_ / (name + ".done"); }

JSON CompletionMarkers::inputState(const std::string& input) const {
  std::error_code error;
  fs::path absolute = fs::absolute(input, error);
  JSON state;
  // Normalising is purely textual: "a/../b.wav" becomes "b.wav", but symbolic links are not
  // resolved, so a link and its target count as different inputs.
  state["path"] = (error ? fs::path(input) : absolute).lexically_normal().string();
  uintmax_t size = fs::file_size(input, error);
  // A failed query is recorded as null, which cannot equal the number stored for a readable input.
  state["size"] = error ? JSON(nullptr) : JSON(size);
  auto time = fs::last_write_time(input, error);
  state["modified"] = error ? JSON(nullptr) : JSON(int64_t(time.time_since_epoch().count()));
  return state;
}

std::optional<InputFigures> CompletionMarkers::finished(const std::string& input, const std::string& name,
                                                        const std::vector<std::string>& outputFiles) const {
  std::optional<JSON> marker = readMarker(markerPath(name));
  if (!marker || !marker->is_object()) return std::nullopt;
  // A missing key reads as null and so fails against the input object or the output array. The
  // order of the output names counts too, since arrays compare element by element.
  if (marker->value("settings", JSON()) != runSettings_ || marker->value("input", JSON()) != inputState(input) ||
      marker->value("outputs", JSON()) != JSON(outputFiles))
    return std::nullopt;
  std::error_code error;
  for (const auto& file : outputFiles)
    if (!fs::is_regular_file(outputDir_ / file, error)) return std::nullopt;
  return InputFigures{marker->value("audioSeconds", 0.0), marker->value("processingSeconds", 0.0)};
}

void CompletionMarkers::markFinished(const std::string& input, const std::string& name,
                                     const std::vector<std::string>& outputFiles, const InputFigures& figures) const {
  JSON marker;
  marker["input"] = inputState(input);
  marker["settings"] = runSettings_;
  marker["outputs"] = outputFiles;
  marker["audioSeconds"] = figures.audioSeconds;
  marker["processingSeconds"] = figures.processingSeconds;
  quorvane::writeFileAtomically(markerPath(name), marker.dump(2) + "\n");
}

}  // namespace veltran::cli
