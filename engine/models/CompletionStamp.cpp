/*
 * Records the size of each regular file in a model folder as a JSON stamp, and later accepts the
 * folder only while those sizes still match. The stamp describes whatever is present when written,
 * so it must come after the last file. Contents are not compared.
 */
#include "engine/models/CompletionStamp.h"

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine-support/base/AtomicFile.h"

namespace veltran {
namespace fs = std::filesystem;

namespace {

// Checked separately because a stamp made from a partly filled folder would still agree with
// itself.
const char* const kRequiredFiles[] = {
    "MelSpectrogram.mlmodelc/model.json", "MelSpectrogram.mlmodelc/weights.safetensors",
    "AudioEncoder.mlmodelc/model.json",   "AudioEncoder.mlmodelc/weights.safetensors",
    "TextDecoder.mlmodelc/model.json",    "TextDecoder.mlmodelc/weights.safetensors"};

}  // namespace

void writeCompletionStamp(const fs::path& folder) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = fs::relative(entry.path(), folder).generic_string();
    // The stamp leaves itself out, as writing it changes its own size.
    if (entry.is_regular_file() && name != kCompletionStampName) files[name] = entry.file_size();
  }
  quorvane::writeFileAtomically(folder / kCompletionStampName, nlohmann::json{{"files", files}}.dump(1) + "\n");
}

void removeCompletionStamp(const fs::path& folder) {
  std::error_code ignored;  // absent is as good as removed
  fs::remove(folder / kCompletionStampName, ignored);
}

bool isCompleteModelFolder(const fs::path& folder) {
  std::ifstream in(folder / kCompletionStampName);
  if (!in) return false;
  // With exceptions off, malformed JSON gives a discarded value, which fails the object test.
  nlohmann::json stamp = nlohmann::json::parse(in, nullptr, false);
  if (!stamp.is_object() || !stamp.contains("files") || !stamp["files"].is_object()) return false;
  const nlohmann::json& files = stamp["files"];
  for (const char* required : kRequiredFiles)
    if (!files.contains(required)) return false;
  for (const auto& [name, size] : files.items()) {
    std::error_code error;
    // A missing file sets the error and counts as incomplete; files absent from the stamp are
    // ignored.
    if (!size.is_number_unsigned() || fs::file_size(folder / name, error) != size.get<uintmax_t>() || error)
      return false;
  }
  return true;
}

}  // namespace veltran
