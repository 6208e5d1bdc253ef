/*
 * Turns a model name or path into a loaded engine, and audio from Python into a segment iterator
 * or a language ranking. Long work (fetching, loading, reading a file, detecting a language) goes
 * through runInterruptibly and so runs on a second thread, while the Python results are built on
 * the calling thread. The constructor fills engine_, which the other methods read, and transcribe
 * hands a share of it to Segments, where the decoding takes place.
 */
#include "src/Model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "engine-support/kernels/ComputeThreads.h"
#include "engine/models/ModelDownload.h"
#include "src/AudioInput.h"
#include "src/DownloadProgress.h"
#include "src/Errors.h"
#include "src/Interruptible.h"
#include "src/Records.h"
#include "src/Segments.h"

namespace veltran::python {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

ModelComputeOptions computeOptionsOf(const std::string& compute) {
  const auto precision = precisionNamed(compute);
  if (!precision) throw py::value_error("compute must be \"fast\" or \"exact\", got \"" + compute + "\"");
  return ModelComputeOptions::withPrecision(*precision, *precision);
}

// A name the repository service may know (an official name, a variant folder name, an owner/name
// repository id); anything else can only be a folder.
bool mayBeModelName(const std::string& text) {
  // Two slashes or more rule a name out: "openai/whisper-small" has one and may be a name, "a/b/c"
  // has two and is taken as a folder, as are "./m" and "m/".
  if (text.empty() || text.front() == '/' || text.front() == '.' || text.back() == '/') return false;
  return std::count(text.begin(), text.end(), '/') <= 1;
}

std::string expandedPath(const py::object& path) {
  return py::module_::import("os.path").attr("expanduser")(AudioInput::pathOf(path)).cast<std::string>();
}

bool stderrIsTerminal() {
  try {
    // sys.stderr may be None, or an object without isatty; either counts as no terminal instead of
    // making the constructor fail.
    py::object stderrFile = py::module_::import("sys").attr("stderr");
    return !stderrFile.is_none() && stderrFile.attr("isatty")().cast<bool>();
  } catch (const py::error_already_set&) {
    return false;
  }
}

py::dict probabilitiesByRank(const std::map<std::string, float>& logProbabilities) {
  std::vector<std::pair<std::string, float>> ranked(logProbabilities.begin(), logProbabilities.end());
  // Sorting the logarithms gives the order of the probabilities, as exp is increasing; a logarithm
  // of 0 becomes 1.0, and -0.693 about 0.5. Equal values keep the map's order by code, and the
  // dict keeps the order of insertion.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  py::dict probabilities;
  for (const auto& [code, logProbability] : ranked) probabilities[py::str(code)] = pythonFloat(std::exp(logProbability));
  return probabilities;
}

}  // namespace

std::optional<fs::path> ModelSource::downloadBase() const {
  if (!downloadRoot) return std::nullopt;
  return fs::path(*downloadRoot);
}

std::string ModelSource::repositoryOrDefault() const { return repository.value_or(kDefaultModelRepository); }

std::string ModelSource::endpointOrDefault() const {
  return endpoint.value_or(std::string(Constants::defaultRemoteEndpoint));
}

std::optional<std::string> ModelSource::tokenOrEnvironment() const {
  if (token) return token;
  // A variable set to nothing counts as unset.
  if (const char* fromEnvironment = std::getenv("VELTRAN_TOKEN"); fromEnvironment && *fromEnvironment)
    return std::string(fromEnvironment);
  return std::nullopt;  // the repository client reads HF_TOKEN itself
}

Model::Model(const py::object& model, const std::string& compute, int threads, const ModelSource& source,
             bool offline) {
  // This check and the one of compute come before the model is searched for, so a bad argument
  // costs no download.
  if (threads < 0) throw py::value_error("threads must be 0 (the default) or more, got " + std::to_string(threads));
  VeltranConfig config;
  config.computeOptions = computeOptionsOf(compute);
  const std::string given = expandedPath(model);
  DownloadProgress progress(given, py::bool_(stderrIsTerminal()));
  const fs::path folder = asModelError([&] {
    std::error_code error;
    // The error_code overload keeps a failing lookup from throwing; the path then counts as no
    // directory. An existing folder wins over a model of the same name, and a text that cannot be
    // a name does not reach findOrDownloadModel.
    if (fs::is_directory(given, error) || !mayBeModelName(given)) return existingModelFolder(given);
    return runInterruptibly<fs::path>(
        [&](std::stop_token stop) {
          return findOrDownloadModel(given, source.downloadBase(), source.repositoryOrDefault(),
                                     source.tokenOrEnvironment(), source.endpointOrDefault(), !offline,
                                     progress.report(), stop);
        },
        [&] { progress.show(); });
  });
  // Done before the engine is built. With 0 nothing is called, so a count set by an earlier Model
  // stays in force.
  if (threads > 0) quorvane::setComputeThreads(threads);
  config.modelFolder = folder.string();
  config.downloadBase = source.downloadBase();
  config.modelRepo = source.repositoryOrDefault();
  config.modelToken = source.tokenOrEnvironment();
  config.modelEndpoint = source.endpointOrDefault();
  config.verbose = false;
  config.load = true;
  config.download = false;
  // The stop token is ignored here: Ctrl+C during loading takes effect once the engine's
  // constructor has ended, as the worker is joined first.
  engine_ = asModelError([&] {
    return runInterruptibly<std::shared_ptr<Veltran>>(
        [&](std::stop_token) { return std::make_shared<Veltran>(config); });
  });
}

std::string Model::folder() const { return engine_->modelFolder().value_or(fs::path()).string(); }

namespace {

AudioInput loadAudio(const py::object& audio, const Veltran& engine) {
  if (!AudioInput::isPath(audio)) return AudioInput::fromArray(audio);
  const std::string path = AudioInput::pathOf(audio);
  try {
    return AudioInput::fromSamples(runInterruptibly<std::vector<float>>([&](std::stop_token) {
      return AudioProcessor::loadAudioAsFloatArray(path, engine.audioInputConfig().channelMode);
    }));
  } catch (const py::error_already_set&) {
    // KeyboardInterrupt arrives as error_already_set and has to leave untouched; the handler below
    // would treat it as a file error.
    throw;
  } catch (...) {
    rethrowAudioFileError(path);
  }
}

}  // namespace

py::tuple Model::transcribe(const py::object& audio, const TranscribeSettings& settings) {
  // Tokenizer, options and language are checked before the audio is read, so a bad argument fails
  // at once and not after a long file has been decoded.
  const auto tokenizer = engine_->tokenizer();
  if (!tokenizer) throwModelError("The model at " + folder() + " has no tokenizer; add its tokenizer.json");
  DecodingOptions options = decodingOptions(settings, *tokenizer);
  if (options.wordTimestamps && !engine_->textDecoder()->supportsWordTimestamps())
    throw py::value_error("The model at " + folder() +
                          " has no alignment heads, so it cannot time words; transcribe with word_timestamps=False");
  const std::optional<std::string> given = languageCodeOf(settings);
  AudioInput input = loadAudio(audio, *engine_);
  auto [language, probability] = transcriptionLanguage(given, input.samples());
  // An English-only model's prompt has no language token: its language is left to the engine unless given.
  if (given || engine_->textDecoder()->isModelMultilingual()) options.language = language;
  const double duration = input.durationSeconds();
  // input is moved away here, which is why its samples and duration are read above.
  auto segments = std::make_unique<Segments>(engine_, std::move(input), std::move(options));
  return py::make_tuple(py::cast(std::move(segments)), transcriptionInfo(language, probability, duration));
}

std::pair<std::string, float> Model::transcriptionLanguage(const std::optional<std::string>& given,
                                                           std::span<const float> samples) {
  if (given) return {*given, 1.0f};
  if (!engine_->textDecoder()->isModelMultilingual()) return {std::string(Constants::defaultLanguageCode), 1.0f};
  const LanguageDetection detected = runInterruptibly<LanguageDetection>(
      [&](std::stop_token stop) { return engine_->detectLangauge(samples, stop); });
  // langProbs holds logarithms, hence exp; a detected code absent from the map answers 1.0.
  const auto found = detected.langProbs.find(detected.language);
  return {detected.language, found == detected.langProbs.end() ? 1.0f : std::exp(found->second)};
}

py::tuple Model::detectLanguage(const py::object& audio) {
  const bool isPath = AudioInput::isPath(audio);
  // Stays empty for a path, which the engine reads itself. For an array it has to live until the
  // worker has ended, since the worker reads its samples.
  AudioInput input = isPath ? AudioInput() : AudioInput::fromArray(audio);
  const std::string path = isPath ? AudioInput::pathOf(audio) : std::string();
  LanguageDetection detected;
  try {
    detected = runInterruptibly<LanguageDetection>([&](std::stop_token stop) {
      return isPath ? engine_->detectLanguage(path, stop) : engine_->detectLangauge(input.samples(), stop);
    });
  } catch (const py::error_already_set&) {
    throw;
  } catch (const WhisperError& error) {
    // Only a failure to load the audio is blamed on the file. Another WhisperError becomes a model
    // error when the model is English-only, and passes unchanged when it is multilingual.
    if (error.errorCase() == WhisperError::Case::loadAudioFailed) rethrowAudioFileError(path);
    if (!engine_->textDecoder()->isModelMultilingual()) throwModelError(error.what());
    throw;
  }
  return py::make_tuple(detected.language, probabilitiesByRank(detected.langProbs));
}

std::string downloadModelFolder(const std::string& model, const ModelSource& source, const py::object& show) {
  DownloadProgress progress(model, show);
  return asModelError([&] {
    return runInterruptibly<fs::path>(
               [&](std::stop_token stop) {
                 return downloadModel(model, source.downloadBase(), false, source.repositoryOrDefault(),
                                      source.tokenOrEnvironment(), source.endpointOrDefault(), progress.report(),
                                      stop);
               },
               [&] { progress.show(); })
        .string();
  });
}

}  // namespace veltran::python
