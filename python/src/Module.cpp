// veltran._veltran: the extension module behind `import veltran`.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/audio/AudioFile.h"
#include "engine/models/OfficialModels.h"
#include "src/AudioInput.h"
#include "src/Errors.h"
#include "src/Model.h"
#include "src/Records.h"
#include "src/Segments.h"

namespace py = pybind11;
using namespace py::literals;
using veltran::python::AudioInput;
using veltran::python::Model;
using veltran::python::ModelSource;
using veltran::python::Segments;
using veltran::python::TranscribeSettings;

namespace {

// Answers None as an absent value, which makes ModelSource::downloadBase answer nothing too; other
// objects get the same conversion as audio paths.
std::optional<std::string> optionalPath(const py::object& path) {
  if (path.is_none()) return std::nullopt;
  return AudioInput::pathOf(path);
}

ModelSource sourceOf(const py::object& downloadRoot, std::optional<std::string> repository,
                     std::optional<std::string> endpoint, std::optional<std::string> token) {
  // The braces fill ModelSource by position: folder, repository, endpoint, token. The last three
  // share one type, so swapping two of them would still compile, and a token could end up as the
  // service address.
  return {optionalPath(downloadRoot), std::move(repository), std::move(endpoint), std::move(token)};
}

std::vector<std::string> availableModels() {
  std::vector<std::string> names;
  // The order is that of officialModels(), with no sorting here; the "smallest first" in the
  // docstring of available_models rests on it.
  for (const auto& model : veltran::officialModels()) names.emplace_back(model.name);
  return names;
}

// Python's help() shows this text, line breaks included. The accepted values and fallbacks it
// describes are decided in Model::Model and ModelSource, and the defaults stand in the binding
// below, so a change in one place needs the same change in the others.
constexpr const char* kModelDoc = R"(A speech recognition model, loaded and ready to transcribe.

model: a variant folder (such as "models/demo-en"), or a model name: an official Whisper
    checkpoint ("small", "large-v3-turbo", see available_models()), a repository id
    ("openai/whisper-small") or a variant of the model repository. A name is looked up in
    download_root first; when it is not there it is downloaded once (a checkpoint is converted)
    unless offline is true. A download shows a progress bar when stderr is a terminal.
compute: "fast" (reduced-precision products where the CPU has them) or "exact" (float32).
threads: how many threads the engine's numeric work uses, for the whole process (set it before
    transcriptions start); 0 keeps the default (OPENBLAS_NUM_THREADS and OMP_NUM_THREADS, else one
    per core).
download_root: where downloads go (default $XDG_CACHE_HOME/veltran).
repository, endpoint, token: the model repository, the Hugging Face Hub compatible service and its
    access token (default $VELTRAN_TOKEN, else $HF_TOKEN). The token is never shown or logged.

Raises veltran.ModelError when the model cannot be found, fetched or loaded, ValueError for bad
arguments. One model may be used from several threads at once: each transcription runs on its own
thread without holding the GIL.)";

// Worked numbers: temperature 0.0 with an increment of 0.2 and 5 fallbacks allows up to six
// attempts, the last at 1.0. beam_size 5 with patience 2 ends a window after 10 finished
// sequences. A length of 7 with length_penalty 1 divides the log-probability by (5 + 7) / 6 = 2,
// where None divides it by 7. The limit 224 is written out here and in the binding, while
// decodingOptions checks against Constants::maxTokenContext, so they have to change together.
constexpr const char* kTranscribeDoc = R"(Transcribes audio: answers (segments, info) once the audio is read.

audio: a path of an audio or video file in any common format, or a 1-D NumPy array of 16 kHz mono
    samples: float32 (read where it lies, without a copy), float64 or int16 (converted once).
    Do not change the array while its segments are read.
language: code or English name ("de", "German"); None detects it in the first 30 seconds
    (English-only models: "en").
task: "transcribe", or "translate" into English.
temperature, temperature_increment, fallback_count: the sampling temperature of the first
    attempt at each 30-second window, and how much higher each of at most fallback_count retries
    goes when a window fails the thresholds below.
sample_length: tokens decoded per window at most (1 to 224).
prompt: text that conditions the decoder (names, spelling); prefix: text the transcript starts
    with.
word_timestamps: time every word (Segment.words).
vad: split long audio at quiet points and transcribe the pieces side by side; the segments then
    come together once all pieces are done.
without_timestamps: decode without timestamp tokens (one segment per window).
no_speech_threshold, logprob_threshold, first_token_logprob_threshold,
compression_ratio_threshold: when a window counts as silent, and when decoding falls back;
    None turns a test off.
beam_size, patience, length_penalty: at temperature 0, search beam_size sequences at once (1:
    greedy decoding); a window ends once beam_size × patience of them have finished, and the best
    wins by its log-probability over its length, or over ((5 + length) / 6) ** length_penalty.

segments is an iterator of veltran.Segment that decodes while it is read, a few windows ahead of
the reader at most. Breaking off early and dropping it (or segments.close()), or Ctrl+C while it
waits, stops the transcription within a second. info is a veltran.TranscriptionInfo.
Raises FileNotFoundError for a missing file, ValueError for bad options, arrays or undecodable
audio; the iterator raises what fails during decoding.)";

// The order promised here is made by probabilitiesByRank, which inserts the codes from most to
// least probable. The error for an English-only model comes from Model::detectLanguage, which
// translates the engine's WhisperError.
constexpr const char* kDetectLanguageDoc = R"(The spoken language of the first 30 seconds of audio.

model: a veltran.Model of a multilingual model; audio: a file path or an array, as for
Model.transcribe. Answers (code, probabilities): the most probable language code and a dict of
every language code's probability, most probable first. Raises veltran.ModelError for an
English-only model.)";

// Ctrl+C reaches the download through the stop token that runInterruptibly hands to downloadModel;
// KeyboardInterrupt comes out once the worker has ended.
constexpr const char* kDownloadDoc = R"(Fetches a model into download_root and answers its folder.

model: a model name, as Model takes. Files already there are checked against the service and not
fetched again; an official checkpoint is converted once into a variant folder. progress: True
draws a bar on stderr; a function is called with the fraction done. Ctrl+C stops the download;
the next call resumes it. Raises veltran.ModelError when the model cannot be fetched.)";

}  // namespace

// Runs when Python imports the module. Error types and record types are set up before the classes
// and functions are registered, so that no call from Python can meet empty record handles.
PYBIND11_MODULE(_veltran, module) {
  module.doc() = "The extension module of the veltran package; use the package.";
  module.attr("__version__") = VELTRAN_VERSION;
  // Audio comes from anywhere; a damaged header must not make FFmpeg allocate gigabytes.
  veltran::capFFmpegAllocations();
  veltran::python::registerErrors(module);
  // This imports veltran._types while the present module is still half built, so _types must not
  // need Segments, Model or the functions below during its own import. If it cannot be imported,
  // the import of this module fails too.
  veltran::python::loadRecordTypes();

  // There is no py::init, so Python code gets a Segments from Model.transcribe and cannot
  // construct one. __iter__ answers the object itself, which makes it a single pass: a second loop
  // goes on where the first broke off. The py::stop_iteration thrown by next becomes Python's
  // StopIteration.
  py::class_<Segments>(module, "Segments",
                       "The segments of one transcription, decoded while they are read (see Model.transcribe).")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Segments::next)
      .def("close", &Segments::close, "Stops the transcription; no more segments come.");

  // The shared_ptr holder matches what the factory returns. The names after the lambda bind to its
  // parameters by position, so a new parameter needs its name at the same place in that list;
  // whatever follows kw_only() must be passed by keyword.
  py::class_<Model, std::shared_ptr<Model>>(module, "Model", kModelDoc)
      .def(py::init([](const py::object& model, const std::string& compute, int threads, const py::object& downloadRoot,
                       bool offline, std::optional<std::string> repository, std::optional<std::string> endpoint,
                       std::optional<std::string> token) {
             return std::make_shared<Model>(model, compute, threads,
                                            sourceOf(downloadRoot, std::move(repository), std::move(endpoint),
                                                     std::move(token)),
                                            offline);
           }),
           "model"_a, py::kw_only(), "compute"_a = "fast", "threads"_a = 0, "download_root"_a = py::none(),
           "offline"_a = false, "repository"_a = py::none(), "endpoint"_a = py::none(), "token"_a = py::none())
      .def(
          "transcribe",
          [](Model& self, const py::object& audio, std::optional<std::string> language, std::string task,
             float temperature, float temperatureIncrement, int64_t fallbackCount, int64_t sampleLength,
             std::optional<std::string> prompt, std::optional<std::string> prefix, bool wordTimestamps, bool vad,
             bool withoutTimestamps, std::optional<float> noSpeechThreshold, std::optional<float> logprobThreshold,
             std::optional<float> firstTokenLogprobThreshold, std::optional<float> compressionRatioThreshold,
             int64_t beamSize, float patience, std::optional<float> lengthPenalty) {
            // TranscribeSettings is filled by position. The four thresholds in a row have the same
            // type, as do the three flags, and prompt and prefix, so a swap would compile in
            // silence and change the transcripts. Values are not checked here; decodingOptions and
            // languageCodeOf do that.
            return self.transcribe(
                audio, TranscribeSettings{std::move(language), std::move(task), temperature, temperatureIncrement,
                                          fallbackCount, sampleLength, std::move(prompt), std::move(prefix),
                                          wordTimestamps, vad, withoutTimestamps, noSpeechThreshold,
                                          logprobThreshold, firstTokenLogprobThreshold, compressionRatioThreshold,
                                          beamSize, patience, lengthPenalty});
          },
          kTranscribeDoc, "audio"_a, py::kw_only(), "language"_a = py::none(), "task"_a = "transcribe",
          "temperature"_a = 0.0f, "temperature_increment"_a = 0.2f, "fallback_count"_a = 5, "sample_length"_a = 224,
          "prompt"_a = py::none(), "prefix"_a = py::none(), "word_timestamps"_a = false, "vad"_a = false,
          "without_timestamps"_a = false, "no_speech_threshold"_a = 0.6f, "logprob_threshold"_a = -1.0f,
          "first_token_logprob_threshold"_a = -1.5f, "compression_ratio_threshold"_a = 2.4f, "beam_size"_a = 1,
          "patience"_a = 1.0f, "length_penalty"_a = py::none())
      .def_property_readonly("folder", &Model::folder, "The variant folder the model was loaded from.");

  // Both arguments may be given by position. model has to be a loaded veltran.Model, not a name.
  module.def(
      "detect_language", [](Model& model, const py::object& audio) { return model.detectLanguage(audio); },
      kDetectLanguageDoc, "model"_a, "audio"_a);
  // model is taken as a string, so a pathlib.Path is refused with a TypeError. progress stays a
  // plain Python object because it may be a bool or a function, and goes on to DownloadProgress as
  // it is.
  module.def(
      "download",
      [](const std::string& model, const py::object& progress, const py::object& downloadRoot,
         std::optional<std::string> repository, std::optional<std::string> endpoint,
         std::optional<std::string> token) {
        return veltran::python::downloadModelFolder(
            model, sourceOf(downloadRoot, std::move(repository), std::move(endpoint), std::move(token)), progress);
      },
      kDownloadDoc, "model"_a, py::kw_only(), "progress"_a = false, "download_root"_a = py::none(),
      "repository"_a = py::none(), "endpoint"_a = py::none(), "token"_a = py::none());
  module.def("available_models", &availableModels,
             "The names of the official Whisper checkpoints that Model and download take, smallest first.");
}
