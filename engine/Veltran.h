#pragma once
// Veltran is the one object through which a caller uses the speech engine: it owns the pipeline
// components, finds or downloads the model folder, loads the models, detects the variant, loads the
// tokenizer, reports its model state through a callback, and transcribes arrays and files (one at a
// time, in batches, or cut at quiet places). Operations are meant to be called by one caller at a time;
// inside a batch the engine runs several transcriptions at once on a process-wide compute pool, and
// progress and segment callbacks then arrive on those workers, possibly interleaved.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine-support/base/Locks.h"
#include "engine-support/base/Logging.h"
#include "engine-support/base/Progress.h"
#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/ModelState.h"
#include "engine/audio/AudioProcessor.h"
#include "engine/audio/VoiceActivityDetector.h"
#include "engine/decoding/SegmentSeeker.h"
#include "engine/decoding/TextDecoding.h"
#include "engine/Models.h"
#include "engine/models/ModelCatalog.h"
#include "engine/models/ModelDownload.h"
#include "engine/models/ModelVariant.h"
#include "engine/pipeline/AudioEncoder.h"
#include "engine/pipeline/FeatureExtractor.h"
#include "engine/pipeline/TranscribeTask.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran {

using quorvane::MLComputeUnits;
using quorvane::ModelState;

// The two ways the runtime computes a model. exact is float32 throughout (compute units cpuOnly); fast
// (every other unit) holds the decoder's weights in 8 bits with a scale per row and multiplies in
// bfloat16, or the encoder's layers in 8 bits, where the CPU does that natively.
enum class ComputePrecision { exact, fast };

// "exact" or "fast".
std::string precisionName(ComputePrecision precision);
// The precision of a name precisionName gives; nothing for any other text.
std::optional<ComputePrecision> precisionNamed(const std::string& name);

// Compute units per model. The runtime here computes on the CPU whatever the choice; the values are
// kept and handed to every model load.
struct ModelComputeOptions {
  // An absent encoder choice takes the current systems' default, cpuAndNeuralEngine.
  explicit ModelComputeOptions(MLComputeUnits melCompute = MLComputeUnits::cpuAndGPU,
                               std::optional<MLComputeUnits> audioEncoderCompute = std::nullopt,
                               MLComputeUnits textDecoderCompute = MLComputeUnits::cpuAndNeuralEngine,
                               MLComputeUnits prefillCompute = MLComputeUnits::cpuOnly);

  // The default units, with the encoder and the decoder computing as chosen (the spectrogram and the
  // prompt table have one path each).
  static ModelComputeOptions withPrecision(ComputePrecision encoder, ComputePrecision decoder);
  ComputePrecision encoderPrecision() const;
  ComputePrecision decoderPrecision() const;

  MLComputeUnits melCompute;
  MLComputeUnits audioEncoderCompute;
  MLComputeUnits textDecoderCompute;
  MLComputeUnits prefillCompute;
  bool operator==(const ModelComputeOptions&) const = default;
};

// How an engine is built. Fields in construction order; every optional field is absent unless set
// (`VeltranConfig config; config.modelFolder = "..."; config.load = true;`).
struct VeltranConfig {
  std::optional<std::string> model;                      // variant name or pattern to download
  std::optional<std::filesystem::path> downloadBase;     // root of downloaded repositories
  std::optional<std::string> modelRepo;                  // absent: "quorvaneinc/veltran-coreml"
  std::optional<std::string> modelToken;                 // repository service access token
  std::optional<std::string> modelEndpoint;              // absent: the default endpoint
  std::optional<std::string> modelFolder;                // a local variant folder; nothing is downloaded
  std::optional<std::filesystem::path> tokenizerFolder;  // absent: downloadBase
  std::optional<ModelComputeOptions> computeOptions;     // absent: the fast path (see ComputePrecision)
  std::optional<AudioInputConfig> audioInputConfig;
  std::shared_ptr<AudioProcessing> audioProcessor;  // null: a standard one; likewise below
  std::shared_ptr<FeatureExtracting> featureExtractor;
  std::shared_ptr<AudioEncoding> audioEncoder;
  std::shared_ptr<TextDecoding> textDecoder;
  std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters;  // set on the text decoder
  std::shared_ptr<SegmentSeeking> segmentSeeker;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;  // null: an energy detector when needed
  bool verbose = true;                                           // false silences the shared logger
  quorvane::Logging::LogLevel logLevel = quorvane::Logging::LogLevel::info;
  std::optional<bool> prewarm;
  std::optional<bool> load;  // absent: load when modelFolder is given
  bool download = true;
  bool useBackgroundDownloadSession = false;
  quorvane::RetryPolicy downloadRetry;  // how a download tries failed requests again
};

using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;

// What one input of a batch gave: its results, or the error that ended it.
struct TranscriptionOutcome {
  TranscriptionResults results;  // empty on failure
  std::exception_ptr error;      // null on success

  static TranscriptionOutcome success(TranscriptionResults results) { return {std::move(results), nullptr}; }
  static TranscriptionOutcome failure(std::exception_ptr error) { return {{}, std::move(error)}; }
  bool succeeded() const { return !error; }
  // The results; rethrows the error of a failed input.
  const TranscriptionResults& value() const;
  // The error's message; empty on success.
  std::string errorMessage() const;
};

// The spoken language and the probability of each language code.
struct LanguageDetection {
  std::string language;
  std::map<std::string, float> langProbs;
};

// Called with (old state, new state) on every assignment of the model state.
using ModelStateCallback = std::function<void(std::optional<ModelState> oldState, ModelState newState)>;
using TranscriptionStateCallback = std::function<void(TranscriptionState)>;

class Veltran {
 public:
  static constexpr int64_t sampleRate = Constants::sampleRate;
  static constexpr int64_t hopLength = 160;
  static constexpr float secondsPerTimeToken = 0.02f;

  // Builds the components, sets up the model folder (downloading when allowed), then prewarms and
  // loads as the configuration asks. Throws WhisperError (modelsUnavailable, tokenizerUnavailable) and
  // model loading errors unchanged.
  explicit Veltran(const VeltranConfig& config = {});
  // The same from separate values (no token, endpoint, audio input configuration or detector).
  Veltran(std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
          std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
          std::optional<std::filesystem::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
          std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<FeatureExtracting> featureExtractor,
          std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
          std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters,
          std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, quorvane::Logging::LogLevel logLevel,
          std::optional<bool> prewarm, std::optional<bool> load, bool download, bool useBackgroundDownloadSession);
  // Stops a live recording of the audio processor.
  virtual ~Veltran();
  Veltran(const Veltran&) = delete;
  Veltran& operator=(const Veltran&) = delete;

  // ---- State and components ----

  ModelVariant modelVariant() const { return modelVariant_; }
  ModelState modelState() const { return modelState_.load(); }
  // Assigns the state and calls the model state callback with the old and new value, even when equal.
  void setModelState(ModelState state);
  const ModelComputeOptions& modelCompute() const { return modelCompute_; }
  void setModelCompute(ModelComputeOptions options) { modelCompute_ = options; }
  const AudioInputConfig& audioInputConfig() const { return audioInputConfig_; }
  void setAudioInputConfig(AudioInputConfig config) { audioInputConfig_ = std::move(config); }
  std::shared_ptr<const WhisperTokenizer> tokenizer() const { return tokenizer_; }
  void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) { tokenizer_ = std::move(tokenizer); }
  const std::shared_ptr<AudioProcessing>& audioProcessor() const { return audioProcessor_; }
  void setAudioProcessor(std::shared_ptr<AudioProcessing> component) { audioProcessor_ = std::move(component); }
  const std::shared_ptr<FeatureExtracting>& featureExtractor() const { return featureExtractor_; }
  void setFeatureExtractor(std::shared_ptr<FeatureExtracting> component) { featureExtractor_ = std::move(component); }
  const std::shared_ptr<AudioEncoding>& audioEncoder() const { return audioEncoder_; }
  void setAudioEncoder(std::shared_ptr<AudioEncoding> component) { audioEncoder_ = std::move(component); }
  const std::shared_ptr<TextDecoding>& textDecoder() const { return textDecoder_; }
  void setTextDecoder(std::shared_ptr<TextDecoding> component) { textDecoder_ = std::move(component); }
  const std::shared_ptr<SegmentSeeking>& segmentSeeker() const { return segmentSeeker_; }
  void setSegmentSeeker(std::shared_ptr<SegmentSeeking> component) { segmentSeeker_ = std::move(component); }
  const std::shared_ptr<VoiceActivityDetector>& voiceActivityDetector() const { return voiceActivityDetector_; }
  void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
    voiceActivityDetector_ = std::move(detector);
  }
  // A copy of the timing record the load steps fill.
  TranscriptionTimings currentTimings() const { return currentTimings_.get(); }
  // The parent of every running transcription's progress; replaced by a fresh one when a run finds it
  // finished or is cancelled.
  std::shared_ptr<quorvane::Progress> progress() const { return progress_.get(); }
  const std::optional<std::filesystem::path>& modelFolder() const { return modelFolder_; }
  void setModelFolder(std::optional<std::filesystem::path> folder) { modelFolder_ = std::move(folder); }
  const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }
  void setTokenizerFolder(std::optional<std::filesystem::path> folder) { tokenizerFolder_ = std::move(folder); }
  bool useBackgroundDownloadSession() const { return useBackgroundDownloadSession_; }
  // The repository service address used for tokenizer fetches: the configuration's, else the default.
  const std::string& modelEndpoint() const { return modelEndpoint_; }

  const SegmentDiscoveryCallback& segmentDiscoveryCallback() const { return segmentDiscoveryCallback_; }
  void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    segmentDiscoveryCallback_ = std::move(callback);
  }
  const ModelStateCallback& modelStateCallback() const { return modelStateCallback_; }
  void setModelStateCallback(ModelStateCallback callback) { modelStateCallback_ = std::move(callback); }
  const TranscriptionStateCallback& transcriptionStateCallback() const { return transcriptionStateCallback_; }
  void setTranscriptionStateCallback(TranscriptionStateCallback callback) {
    transcriptionStateCallback_ = std::move(callback);
  }

  // ---- Models ----

  // Sets modelFolder: the given folder as it is; else, when downloading is allowed, the downloaded
  // variant (the device's default model when none is named). Throws WhisperError (modelsUnavailable)
  // when the download fails, after printing why to standard output.
  virtual void setupModels(const std::optional<std::string>& model,
                           const std::optional<std::filesystem::path>& downloadBase,
                           const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download,
                           const std::string& remoteConfigName, const std::string& endpoint);
  // loadModels(true).
  virtual void prewarmModels();
  // Loads the three required models (and prefill when present) from modelFolder; in prewarm mode each
  // is loaded and dropped again. Throws WhisperError (modelsUnavailable) for no folder or a missing
  // model file, loading errors unchanged, and the tokenizer's failures.
  virtual void loadModels(bool prewarmMode = false);
  // Loads the tokenizer of the detected variant, locally or from the repository service, unless one is
  // present. Throws WhisperError (tokenizerUnavailable) before the models are loaded, and when the
  // tokenizer is neither in the model folder nor fetchable (the message names the folder, the missing
  // files and the fetch's failure); without a model folder, fetch errors pass unchanged.
  virtual void loadTokenizerIfNeeded();
  // Drops the models; the tokenizer stays.
  virtual void unloadModels();
  // Stops a live recording and resets currentTimings.
  virtual void clearState();
  // Installs (a null callback: removes) the shared logger's text callback.
  virtual void loggingCallback(quorvane::Logging::Callback callback);

  // ---- Transcription ----
  // Every operation loads the models first when they are not loaded; `stop` cancels (the operation
  // then throws, or reports, quorvane::MLCancellationError).

  // The language of the file's first 30 s. Throws WhisperError (loadAudioFailed) for a missing or
  // unreadable file, and what detectLangauge throws.
  virtual LanguageDetection detectLanguage(const std::string& audioPath, std::stop_token stop = {});
  // The language of the first window of the samples. Throws WhisperError: decodingFailed for an
  // English-only model or a failed detection, tokenizerUnavailable, transcriptionFailed for a stage
  // that gives nothing.
  virtual LanguageDetection detectLangauge(std::span<const float> audioArray, std::stop_token stop = {});

  // One outcome per file, in path order; unreadable files get their loading error.
  virtual std::vector<std::optional<TranscriptionResults>> transcribe(
      const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      DecodingCallback callback = nullptr, std::stop_token stop = {});
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(
      const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      DecodingCallback callback = nullptr, std::stop_token stop = {});
  // One outcome per array, in input order (a failed array: absent).
  virtual std::vector<std::optional<TranscriptionResults>> transcribe(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt, DecodingCallback callback = nullptr,
      std::stop_token stop = {});
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt, DecodingCallback callback = nullptr,
      std::stop_token stop = {});
  // The batch engine: arrays in batches of the largest concurrentWorkerCount of the options (0: one
  // batch), each array with its own options; progress reports carry the input position as windowId,
  // and with seek offsets the segments handed to segmentDiscoveryCallback are shifted by the input's
  // offset. Never throws: unbalanced inputs give the single failure transcriptionFailed.
  virtual std::vector<TranscriptionOutcome> transcribeWithOptions(
      const std::vector<std::vector<float>>& audioArrays,
      const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
      const std::optional<std::vector<int64_t>>& seekOffsets = std::nullopt, DecodingCallback callback = nullptr,
      std::stop_token stop = {});
  // The first result of transcribe(audioPath); null when there is none.
  virtual std::shared_ptr<TranscriptionResult> transcribeFirst(
      const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      DecodingCallback callback = nullptr, std::stop_token stop = {});
  // Loads the file (reporting convertingAudio, transcribing, finished) and transcribes it. Throws the
  // loading error (after convertingAudio only) and the transcription's errors.
  virtual TranscriptionResults transcribe(const std::string& audioPath,
                                          const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                          DecodingCallback callback = nullptr, std::stop_token stop = {});
  // The first result of the core transcription (no segment callback); null when there is none.
  virtual std::shared_ptr<TranscriptionResult> transcribeFirst(
      std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      DecodingCallback callback = nullptr, std::stop_token stop = {});
  // The core transcription of one array: with chunkingStrategy vad and more than one window of samples,
  // one result per voice chunk (on the whole array's timeline), and a chunk that fails fails the whole
  // with its error, the message naming the chunk's time range; otherwise one result.
  // Throws WhisperError and model loading errors.
  virtual TranscriptionResults transcribe(std::span<const float> audioArray,
                                          const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                          DecodingCallback callback = nullptr,
                                          SegmentDiscoveryCallback segmentCallback = nullptr,
                                          std::stop_token stop = {});

  // A transcribe task over the given components (a null audio processor: a standard one).
  virtual std::unique_ptr<TranscribeTask> setupTranscribeTask(
      TranscriptionTimings currentTimings, std::shared_ptr<quorvane::Progress> progress,
      std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
      std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
      std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
  // One transcribe task over the whole array, as a one-element list. Throws WhisperError
  // (tokenizerUnavailable) and the task's errors.
  virtual TranscriptionResults runTranscribeTask(std::span<const float> audioArray,
                                                 const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                 DecodingCallback callback = nullptr,
                                                 SegmentDiscoveryCallback segmentCallback = nullptr,
                                                 std::stop_token stop = {});

  // ---- Model management (no engine needed) ----

  // downloadModel: the model's local folder, a repository variant folder or an official checkpoint
  // converted once, failed requests tried again as `retry` says. Throws WhisperError (modelsUnavailable),
  // HubClientError, std::runtime_error for a checkpoint that cannot be converted, and
  // quorvane::MLCancellationError once `stop` is requested.
  static std::filesystem::path download(const std::string& variant,
                                        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                        bool useBackgroundSession = false,
                                        const std::string& from = kDefaultModelRepository,
                                        const std::optional<std::string>& token = std::nullopt,
                                        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
                                        const DownloadProgressCallback& progressCallback = {},
                                        std::stop_token stop = {}, const quorvane::RetryPolicy& retry = {});
  static std::vector<std::string> fetchAvailableModels(
      const std::string& from = kDefaultModelRepository, const std::vector<std::string>& matching = {"*"},
      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
      const std::optional<std::string>& token = std::nullopt,
      const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));
  static ModelSupportConfig fetchModelSupportConfig(
      const std::string& from = kDefaultModelRepository,
      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
      const std::optional<std::string>& token = std::nullopt,
      const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));
  static ModelSupport recommendedModels();
  static ModelSupport recommendedRemoteModels(
      const std::string& from = kDefaultModelRepository,
      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
      const std::optional<std::string>& token = std::nullopt,
      const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));

 protected:
  // Two-phase construction for subclasses whose overrides must take part in setup: this builds the
  // components only; the subclass constructor then calls finishConstruction(config), where virtual
  // calls reach its overrides.
  struct ComponentsOnly {};
  Veltran(const VeltranConfig& config, ComponentsOnly);
  // Logger level, model setup, prewarm and load as the configuration asks.
  void finishConstruction(const VeltranConfig& config);

 private:
  // The batch engine's per-input work: the core transcription with the input's wrappers.
  TranscriptionOutcome transcribeBatchEntry(const std::vector<float>& audioArray,
                                            const std::optional<DecodingOptions>& options, int64_t position,
                                            std::optional<int64_t> seekOffset, const DecodingCallback& callback,
                                            std::stop_token stop);
  TranscriptionResults transcribeInChunks(std::span<const float> audioArray, const DecodingOptions& options,
                                          int64_t windowSamples, DecodingCallback callback, std::stop_token stop);
  std::vector<std::filesystem::path> tokenizerSearchPaths() const;
  void replaceProgress() { progress_.set(std::make_shared<quorvane::Progress>()); }
  void reportTranscriptionState(TranscriptionState state) const;

  ModelVariant modelVariant_ = ModelVariant::tiny;
  std::atomic<ModelState> modelState_{ModelState::unloaded};
  ModelComputeOptions modelCompute_;
  AudioInputConfig audioInputConfig_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector_;
  quorvane::PropertyLock<TranscriptionTimings> currentTimings_;
  quorvane::PropertyLock<std::shared_ptr<quorvane::Progress>> progress_{std::make_shared<quorvane::Progress>()};
  std::optional<std::filesystem::path> modelFolder_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  bool useBackgroundDownloadSession_ = false;
  quorvane::RetryPolicy downloadRetry_;
  std::string modelEndpoint_;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  ModelStateCallback modelStateCallback_;
  TranscriptionStateCallback transcriptionStateCallback_;
};

}  // namespace veltran
