/*
 * Builds a speech-to-text engine from a configuration and brings it to the point where its models
 * can run. Construction first fills in default components, then settles the model folder, and may
 * prewarm and load at once. Loading checks the model files, loads the encoder beside the other
 * models, then reads the loaded models' dimensions to pick the tokenizer, which is why the
 * tokenizer comes last. Both loading threads record their times through the same shared timings
 * value. The model management calls near the end pass straight on to free functions.
 */
#include "engine/Veltran.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>

#include "engine-support/kernels/ComputeThreads.h"
#include "engine-support/runtime/ModelUtilities.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/decoding/TextDecoderContextPrefill.h"
#include "engine/text/TokenizerLoader.h"

namespace veltran {

namespace fs = std::filesystem;
using quorvane::Logging;

namespace {

// The multilingual vocabulary has one token more than the English-only one.
constexpr int kEnglishOnlyVocabulary = 51864;

// Uses the steady clock, so a change of the system time during a load can't distort the result.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds for log lines, so 1.239 becomes "1.24". snprintf cuts the text to the buffer rather than
// overrunning it.
std::string twoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Precision is not stored anywhere; it is read off the compute units. Only cpuOnly means exact,
// and every other choice means fast.
ComputePrecision precisionOf(MLComputeUnits units) {
  return units == MLComputeUnits::cpuOnly ? ComputePrecision::exact : ComputePrecision::fast;
}

// Loads one model between "Loading <name>" and "Loaded <name> in <seconds>s"; answers the seconds.
double loadTimed(WhisperMLModel& component, const fs::path& file, MLComputeUnits units, bool prewarmMode,
                 const std::string& name) {
  Logging::debug("Loading " + name);
  const auto start = std::chrono::steady_clock::now();
  // If this throws, neither the "Loaded" line nor a time is produced, and the exception goes on to
  // the caller.
  component.loadModel(file, units, prewarmMode);
  const double elapsed = secondsSince(start);
  Logging::debug("Loaded " + name + " in " + twoDecimals(elapsed) + "s");
  // What the precision really gives depends on the CPU; this line says it.
  if (auto model = component.model())
    Logging::info("The " + name + " computes with " + model->arithmetic() + " (" + precisionName(precisionOf(units)) +
                  " precision)");
  return elapsed;
}

template <typename Component, typename Interface>
std::shared_ptr<Interface> orDefault(std::shared_ptr<Interface> given) {
  // A component the caller supplied is kept; a null pointer gets a default-constructed one, so the
  // engine's component pointers filled this way are not null.
  return given ? std::move(given) : std::make_shared<Component>();
}

}  // namespace

// An encoder choice left unset becomes cpuAndNeuralEngine, which precisionOf reads as fast.
ModelComputeOptions::ModelComputeOptions(MLComputeUnits melCompute, std::optional<MLComputeUnits> audioEncoderCompute,
                                         MLComputeUnits textDecoderCompute, MLComputeUnits prefillCompute)
    : melCompute(melCompute),
      audioEncoderCompute(audioEncoderCompute.value_or(MLComputeUnits::cpuAndNeuralEngine)),
      textDecoderCompute(textDecoderCompute),
      prefillCompute(prefillCompute) {}

std::string precisionName(ComputePrecision precision) {
  return precision == ComputePrecision::exact ? "exact" : "fast";
}

// Compares with the names precisionName gives, so the two stay in step. The match is exact: "fast"
// is found, "Fast" gives nothing.
std::optional<ComputePrecision> precisionNamed(const std::string& name) {
  for (auto precision : {ComputePrecision::exact, ComputePrecision::fast})
    if (name == precisionName(precision)) return precision;
  return std::nullopt;
}

// Only exact changes anything, by forcing cpuOnly; fast leaves the default units as they are. Mel
// and prefill units keep their defaults either way.
ModelComputeOptions ModelComputeOptions::withPrecision(ComputePrecision encoder, ComputePrecision decoder) {
  ModelComputeOptions options;
  if (encoder == ComputePrecision::exact) options.audioEncoderCompute = MLComputeUnits::cpuOnly;
  if (decoder == ComputePrecision::exact) options.textDecoderCompute = MLComputeUnits::cpuOnly;
  return options;
}

ComputePrecision ModelComputeOptions::encoderPrecision() const { return precisionOf(audioEncoderCompute); }
ComputePrecision ModelComputeOptions::decoderPrecision() const { return precisionOf(textDecoderCompute); }

// Throws the stored error again on each call, since the error is kept. The reference returned
// otherwise is to this outcome's own results and lasts no longer than the outcome.
const TranscriptionResults& TranscriptionOutcome::value() const {
  if (error) std::rethrow_exception(error);
  return results;
}

std::string TranscriptionOutcome::errorMessage() const {
  if (!error) return {};
  try {
    // Rethrowing is the way to look inside an exception_ptr; anything not derived from
    // std::exception has no text to offer and gets the fixed message.
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "Unknown error";
  }
}

// ---- Construction ----

Veltran::Veltran(const VeltranConfig& config) : Veltran(config, ComponentsOnly{}) { finishConstruction(config); }

// Packs the arguments into a VeltranConfig and delegates to the constructor that takes one, so
// both routes share the same setup. Settings without a parameter here, such as modelToken,
// modelEndpoint, downloadRetry and voiceActivityDetector, keep the config's defaults.
Veltran::Veltran(std::optional<std::string> model, std::optional<fs::path> downloadBase,
                 std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
                 std::optional<fs::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
                 std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<FeatureExtracting> featureExtractor,
                 std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
                 std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters,
                 std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, Logging::LogLevel logLevel,
                 std::optional<bool> prewarm, std::optional<bool> load, bool download,
                 bool useBackgroundDownloadSession)
    : Veltran([&] {
        VeltranConfig config;
        config.model = std::move(model);
        config.downloadBase = std::move(downloadBase);
        config.modelRepo = std::move(modelRepo);
        config.modelFolder = std::move(modelFolder);
        config.tokenizerFolder = std::move(tokenizerFolder);
        config.computeOptions = computeOptions;
        config.audioProcessor = std::move(audioProcessor);
        config.featureExtractor = std::move(featureExtractor);
        config.audioEncoder = std::move(audioEncoder);
        config.textDecoder = std::move(textDecoder);
        config.logitsFilters = std::move(logitsFilters);
        config.segmentSeeker = std::move(segmentSeeker);
        config.verbose = verbose;
        config.logLevel = logLevel;
        config.prewarm = prewarm;
        config.load = load;
        config.download = download;
        config.useBackgroundDownloadSession = useBackgroundDownloadSession;
        return config;
      }()) {}

// Fills in the components and settings but touches no model files. The tokenizer folder falls back
// to the download base when none is given.
Veltran::Veltran(const VeltranConfig& config, ComponentsOnly)
    : modelCompute_(config.computeOptions.value_or(ModelComputeOptions())),
      audioInputConfig_(config.audioInputConfig.value_or(AudioInputConfig())),
      audioProcessor_(orDefault<AudioProcessor>(config.audioProcessor)),
      featureExtractor_(orDefault<FeatureExtractor>(config.featureExtractor)),
      audioEncoder_(orDefault<AudioEncoder>(config.audioEncoder)),
      textDecoder_(orDefault<TextDecoder>(config.textDecoder)),
      segmentSeeker_(orDefault<SegmentSeeker>(config.segmentSeeker)),
      voiceActivityDetector_(config.voiceActivityDetector),
      currentTimings_(TranscriptionTimings()),
      tokenizerFolder_(config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase),
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession),
      downloadRetry_(config.downloadRetry),
      modelEndpoint_(config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint))) {
  // Filters are replaced only when the config carries a list; an empty list counts as given, while
  // an unset one leaves the decoder's own filters alone.
  if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
}

// Runs after the delegated constructor has completed, so the object already counts as built: if a
// step here throws, the destructor still runs. The order matters, because the log level must be
// set before the first messages and the model folder before prewarming or loading.
void Veltran::finishConstruction(const VeltranConfig& config) {
  // Without verbose, logLevel is ignored and logging is turned off.
  Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
  setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
              config.download, std::string(Constants::defaultRemoteConfigName), modelEndpoint_);
  if (config.prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    prewarmModels();
  }
  // An unset load flag means "load if the config named a folder". The test looks at the config,
  // not at modelFolder_, so a model that was just downloaded stays unloaded unless load is true.
  if (config.load.value_or(config.modelFolder.has_value())) {
    Logging::info("Loading models...");
    loadModels(false);
  }
}

Veltran::~Veltran() { audioProcessor_->stopRecording(); }

// The exchange returns the very state it replaced, so the callback gets a matching old and new
// pair. The callback runs on the calling thread, before this returns.
void Veltran::setModelState(ModelState state) {
  ModelState old = modelState_.exchange(state);
  if (modelStateCallback_) modelStateCallback_(old, state);
}

// ---- Models ----

void Veltran::setupModels(const std::optional<std::string>& model, const std::optional<fs::path>& downloadBase,
                          const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                          const std::optional<std::string>& modelFolder, bool download,
                          const std::string& remoteConfigName, const std::string& endpoint) {
  // A given folder wins over any download and is not checked here; loadModels looks for the files.
  if (modelFolder) {
    modelFolder_ = fs::path(*modelFolder);
    return;
  }
  // Leaves modelFolder_ unset, in which case a later loadModels throws.
  if (!download) return;
  const std::string repository = modelRepo.value_or(kDefaultModelRepository);
  try {
    // A named model is used as it stands. Without one, the repository's support config is fetched
    // and this device's default is chosen. The veltran:: qualifier reaches the free function,
    // which the method of the same name would hide.
    const std::string variant =
        model ? *model
              : veltran::fetchModelSupportConfig(repository, downloadBase, modelToken, remoteConfigName, endpoint)
                    .modelSupport(deviceName())
                    .defaultModel;
    // The class qualifier is needed because the bool parameter `download` hides the method.
    modelFolder_ =
        Veltran::download(variant, downloadBase, useBackgroundDownloadSession_, repository, modelToken, endpoint, {},
                          {}, downloadRetry_);
  } catch (const std::exception& error) {
    // Failures of the config fetch and of the download both end up here and leave as one error
    // type, with the original text kept at the end.
    const std::string text =
        std::string("Model not found. Please check the model or repo name and try again.\nError: ") + error.what();
    // Goes to standard output directly, so it appears even when logging is off.
    std::cout << text << std::endl;
    throw WhisperError::modelsUnavailable(text);
  }
}

void Veltran::prewarmModels() { loadModels(true); }

// Serves both prewarming and real loading. The two run the same model loads with a different flag,
// but prewarming records its times in separate fields and stops before the tokenizer.
void Veltran::loadModels(bool prewarmMode) {
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  const auto start = std::chrono::steady_clock::now();
  if (!modelFolder_) throw WhisperError::modelsUnavailable("Model folder is not set.");
  const fs::path& folder = *modelFolder_;
  Logging::debug("Loading models from " + folder.string() + " with prewarmMode: " + (prewarmMode ? "true" : "false"));

  using quorvane::ModelUtilities;
  const fs::path melFile = ModelUtilities::detectModelURL(folder, "MelSpectrogram");
  const fs::path encoderFile = ModelUtilities::detectModelURL(folder, "AudioEncoder");
  const fs::path decoderFile = ModelUtilities::detectModelURL(folder, "TextDecoder");
  const fs::path prefillFile = ModelUtilities::detectModelURL(folder, "TextDecoderContextPrefill");
  // The prefill model is left out of this list because it is optional. All three files are checked
  // before any load starts, so a missing one fails early.
  for (const fs::path& required : {melFile, encoderFile, decoderFile}) {
    std::error_code error;
    // The error_code form of exists doesn't throw; a path that can't be examined gives false and
    // is reported as not found.
    if (!fs::exists(required, error))
      throw WhisperError::modelsUnavailable("Model file not found at " + required.string());
  }

  // The encoder, the largest to load, loads on a thread of its own while the other models load here.
  std::future<void> encoderLoaded;
  // Only components that are WhisperMLModels have a file to load; a custom encoder of another kind
  // is skipped and leaves the future invalid. If a load on this thread throws, the future's
  // destructor waits for the encoder's thread, so the captured `this` and `encoder` are not left
  // in use behind it.
  if (auto* encoder = dynamic_cast<WhisperMLModel*>(audioEncoder_.get()))
    encoderLoaded = std::async(std::launch::async, [this, encoder, encoderFile, prewarmMode] {
      quorvane::adoptComputeThreads();  // the load's parallel loops take the chosen count, as this thread's do
      const double elapsed =
          loadTimed(*encoder, encoderFile, modelCompute_.audioEncoderCompute, prewarmMode, "audio encoder");
      // Runs on the encoder's thread while the loading thread may be recording the decoder's time,
      // so both go through modify.
      currentTimings_.modify([&](TranscriptionTimings& timings) {
        (prewarmMode ? timings.encoderSpecializationTime : timings.encoderLoadTime) = elapsed;
      });
    });
  if (auto* mel = dynamic_cast<WhisperMLModel*>(featureExtractor_.get())) {
    Logging::debug("Loading feature extractor");
    mel->loadModel(melFile, modelCompute_.melCompute, prewarmMode);
    Logging::debug("Loaded feature extractor");
  }
  std::error_code error;
  // Without this file loading simply goes on, and no new prefill component is installed.
  if (fs::exists(prefillFile, error)) {
    Logging::debug("Loading text decoder prefill data");
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    textDecoder_->setPrefillData(prefill);
    prefill->loadModel(prefillFile, modelCompute_.prefillCompute, prewarmMode);
    Logging::debug("Loaded text decoder prefill data");
  }
  if (auto* decoder = dynamic_cast<WhisperMLModel*>(textDecoder_.get())) {
    const double elapsed =
        loadTimed(*decoder, decoderFile, modelCompute_.textDecoderCompute, prewarmMode, "text decoder");
    currentTimings_.modify([&](TranscriptionTimings& timings) {
      (prewarmMode ? timings.decoderSpecializationTime : timings.decoderLoadTime) = elapsed;
    });
  }
  // Must come before the state becomes loaded and before the tokenizer step, which asks the
  // encoder for its embedding size. The valid() test covers an encoder that was not loaded here,
  // since get() on an invalid future is undefined.
  if (encoderLoaded.valid()) encoderLoaded.get();  // rethrows the encoder's failure

  // Ends here because a prewarm needs no tokenizer; the total kept now is added to modelLoading by
  // a later full load.
  if (prewarmMode) {
    setModelState(ModelState::prewarmed);
    currentTimings_.modify([&](TranscriptionTimings& timings) { timings.prewarmLoadTime = secondsSince(start); });
    return;
  }
  loadTokenizerIfNeeded();
  setModelState(ModelState::loaded);
  double modelLoading = 0;
  currentTimings_.modify([&](TranscriptionTimings& timings) {
    // Covers the tokenizer too, as the clock is read after it. A prewarm of 2 s followed by a load
    // of 3 s gives 5 s. The value is copied out so that the log line below can use it after modify
    // returns.
    timings.modelLoading = secondsSince(start) + timings.prewarmLoadTime;
    modelLoading = timings.modelLoading;
  });
  Logging::info("Loaded models for whisper size: " + description(modelVariant_) + " in " + twoDecimals(modelLoading) +
                "s");
}

// Depends on modelVariant_, so the variant must be detected first. For the base model it gives the
// model folder, then models/openai/whisper-base beneath it.
std::vector<fs::path> Veltran::tokenizerSearchPaths() const {
  if (!modelFolder_) return {};
  return {*modelFolder_, repositoryLocation(tokenizerNameForVariant(modelVariant_), *modelFolder_)};
}

void Veltran::loadTokenizerIfNeeded() {
  if (tokenizer_) {
    Logging::debug("Tokenizer already exists on Veltran, skipping load");
    return;
  }
  // Both sizes come from loaded models, so this has to run after the loads. If either is absent
  // the variant can't be told, and the load fails.
  const std::optional<int> logitsSize = textDecoder_->logitsSize();
  const std::optional<int> embedSize = audioEncoder_->embedSize();
  if (!logitsSize || !embedSize) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

  // 51864 logits mean English-only; any other count, such as 51865, is taken as multilingual.
  textDecoder_->setIsModelMultilingual(*logitsSize != kEnglishOnlyVocabulary);
  modelVariant_ = detectVariant(*logitsSize, *embedSize);
  Logging::debug("Loading tokenizer for " + description(modelVariant_));
  const auto start = std::chrono::steady_clock::now();
  // The tokenizer comes from the configured service too, so that a private or local Hub serves both.
  try {
    // If this throws, tokenizer_ stays empty, so the next load tries again instead of taking the
    // early return.
    tokenizer_ = loadTokenizer(modelVariant_, tokenizerFolder_, tokenizerSearchPaths(), useBackgroundDownloadSession_,
                               modelEndpoint_);
  } catch (const std::exception& error) {
    // With no model folder there is nothing to add to the message, so the original exception
    // passes on unchanged.
    if (!modelFolder_) throw;
    // The user named the folder, not the tokenizer's repository: the folder is what to mend.
    const std::string missing = missingTokenizerFiles(*modelFolder_);
    // The part in brackets appears only when missingTokenizerFiles names something. The cause of
    // the failed fetch goes last, so neither reason is lost.
    throw WhisperError::tokenizerUnavailable(
        "The model folder " + modelFolder_->string() + " has no usable tokenizer" +
        (missing.empty() ? "" : " (" + missing + " missing)") + "; copy the model's tokenizer.json and " +
        "tokenizer_config.json into it. Fetching the tokenizer of " + tokenizerNameForVariant(modelVariant_) +
        " instead failed: " + error.what());
  }
  const double elapsed = secondsSince(start);
  currentTimings_.modify([&](TranscriptionTimings& timings) { timings.tokenizerLoadTime = elapsed; });
  // The decoder shares this tokenizer and gets it only after a successful load.
  textDecoder_->setTokenizer(tokenizer_);
  Logging::debug("Loaded tokenizer in " + twoDecimals(elapsed) + "s");
}

// Components that are not WhisperMLModels are left alone. The model folder and the tokenizer are
// kept, so loadModels can be called again without setting up the folder anew.
void Veltran::unloadModels() {
  setModelState(ModelState::unloading);
  if (auto* mel = dynamic_cast<WhisperMLModel*>(featureExtractor_.get())) mel->unloadModel();
  if (auto* encoder = dynamic_cast<WhisperMLModel*>(audioEncoder_.get())) encoder->unloadModel();
  // The decoder's unloadModel also drops its prefill component, so that needs no step of its own;
  // loadModels creates a fresh one.
  if (auto* decoder = dynamic_cast<WhisperMLModel*>(textDecoder_.get())) decoder->unloadModel();
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

// Resets the recording and the timings only; loaded models and the model state stay. The load
// times are cleared as well, including the prewarm time a later load would add.
void Veltran::clearState() {
  audioProcessor_->stopRecording();
  currentTimings_.set(TranscriptionTimings());
}

// The callback is set on the shared logger, so it isn't tied to one engine.
void Veltran::loggingCallback(Logging::Callback callback) { Logging::shared().setLoggingCallback(std::move(callback)); }

// ---- Model management ----

fs::path Veltran::download(const std::string& variant, const std::optional<fs::path>& downloadBase,
                           bool useBackgroundSession, const std::string& from, const std::optional<std::string>& token,
                           const std::string& endpoint, const DownloadProgressCallback& progressCallback,
                           std::stop_token stop, const quorvane::RetryPolicy& retry) {
  // The stop token was taken by value, so it can be moved on; the other arguments pass through
  // unchanged.
  return downloadModel(variant, downloadBase, useBackgroundSession, from, token, endpoint, progressCallback,
                       std::move(stop), retry);
}

std::vector<std::string> Veltran::fetchAvailableModels(
    const std::string& from, const std::vector<std::string>& matching, const std::optional<fs::path>& downloadBase,
    const std::optional<std::string>& token, const std::string& remoteConfigName, const std::string& endpoint) {
  // Here and in the three methods below, the veltran:: qualifier picks the free function. Without
  // it the name would find the method itself, and the call would recurse.
  return veltran::fetchAvailableModels(from, matching, downloadBase, token, remoteConfigName, endpoint);
}

ModelSupportConfig Veltran::fetchModelSupportConfig(const std::string& from,
                                                    const std::optional<fs::path>& downloadBase,
                                                    const std::optional<std::string>& token,
                                                    const std::string& remoteConfigName, const std::string& endpoint) {
  return veltran::fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint);
}

ModelSupport Veltran::recommendedModels() { return veltran::recommendedModels(); }

ModelSupport Veltran::recommendedRemoteModels(const std::string& from, const std::optional<fs::path>& downloadBase,
                                              const std::optional<std::string>& token,
                                              const std::string& remoteConfigName, const std::string& endpoint) {
  return veltran::recommendedRemoteModels(from, downloadBase, token, remoteConfigName, endpoint);
}

}  // namespace veltran
