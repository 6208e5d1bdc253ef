#pragma once
// Completion markers make a transcribe run resumable: once every output of an input is written, a marker
// "<name>.done" beside the outputs records how they were made (the model's folder and a fingerprint of
// its files, the decoding and output options), the input as it was read (its size and modification
// time), the outputs themselves (size and a fingerprint of each), and the input's audio and processing
// seconds. A rerun with --skip-existing skips an input only when its marker matches all of that, so a
// changed model, option, recording or output is transcribed again. Every run that writes an input's
// outputs removes its marker first, and markers are written atomically after the outputs: a task killed
// in between leaves none. Single-threaded.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/JSONCoding.h"

namespace veltran::cli {

// What a finished input cost: seconds of audio, and seconds the transcription took.
struct InputFigures {
  double audioSeconds = 0;
  double processingSeconds = 0;
};

// A fingerprint of the model folder's files: their relative paths, sizes and modification times, and the
// content of the small ones (descriptions, tokenizer, configuration). Throws std::filesystem_error when
// the folder cannot be read.
std::string modelFingerprint(const std::filesystem::path& modelFolder);

class CompletionMarkers {
 public:
  // `outputDir` holds the outputs and the markers; `runSettings` is everything besides the input that the
  // outputs depend on (model, options, formats), compared as a whole.
  CompletionMarkers(std::filesystem::path outputDir, JSON runSettings);

  // The recorded figures when `input`'s outputs `outputFiles` (names in the output folder) are complete,
  // unchanged since the marker was written, and were made with this run's settings from the input as it
  // is now; nothing otherwise.
  std::optional<InputFigures> finished(const std::string& input, const std::string& name,
                                       const std::vector<std::string>& outputFiles) const;
  // Records that `input`'s outputs are complete. Throws std::runtime_error when the marker cannot be written.
  void markFinished(const std::string& input, const std::string& name, const std::vector<std::string>& outputFiles,
                    const InputFigures& figures) const;

 private:
  std::filesystem::path markerPath(const std::string& name) const;
  JSON inputState(const std::string& input) const;

  std::filesystem::path outputDir_;
  JSON runSettings_;
};

// Removes the marker of the outputs named `name` in `outputDir`, if any: they are about to change. Throws
// std::runtime_error naming the marker when it cannot be removed.
void removeCompletionMarker(const std::filesystem::path& outputDir, const std::string& name);

}  // namespace veltran::cli
