#pragma once
// veltran.Model: one loaded model, its folder given, found on disk by name or downloaded once. Its
// engine is shared with the transcriptions still streaming from it, so dropping the model never cuts
// one short. Transcriptions from several Python threads run side by side on the cores, none of them
// holding the GIL while the engine works.

#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "engine/Veltran.h"
#include "src/TranscribeSettings.h"

namespace veltran::python {

// Where a model named by the caller comes from.
struct ModelSource {
  std::optional<std::string> downloadRoot;  // absent: $XDG_CACHE_HOME/veltran
  std::optional<std::string> repository;    // absent: the default model repository
  std::optional<std::string> endpoint;      // absent: the default service ($HF_ENDPOINT)
  std::optional<std::string> token;         // absent: $VELTRAN_TOKEN, else $HF_TOKEN

  std::optional<std::filesystem::path> downloadBase() const;
  std::string repositoryOrDefault() const;
  std::string endpointOrDefault() const;
  std::optional<std::string> tokenOrEnvironment() const;
};

class Model {
 public:
  // `model`: a variant folder, or a model name (see veltran.available_models()). `compute`: "fast"
  // (reduced-precision products where the CPU has them) or "exact" (float32). `threads`: 0 keeps the
  // default. Throws veltran.ModelError when the model cannot be found, fetched or loaded, ValueError for
  // bad arguments.
  Model(const pybind11::object& model, const std::string& compute, int threads, const ModelSource& source,
        bool offline);

  // (Segments, TranscriptionInfo) for a file path or an array of samples.
  pybind11::tuple transcribe(const pybind11::object& audio, const TranscribeSettings& settings);
  // (language code, {code: probability}) of the first 30 seconds, most probable first.
  pybind11::tuple detectLanguage(const pybind11::object& audio);

  std::string folder() const;

 private:
  // The language to transcribe in and its probability: the given one, the model's only one, or the one
  // detected in the first 30 seconds.
  std::pair<std::string, float> transcriptionLanguage(const std::optional<std::string>& given,
                                                      std::span<const float> samples);

  std::shared_ptr<Veltran> engine_;
};

// The variant folder of `model` for download(): fetched, or brought up to date, from the repository
// service, showing `progress` (see DownloadProgress).
std::string downloadModelFolder(const std::string& model, const ModelSource& source, const pybind11::object& progress);

}  // namespace veltran::python
