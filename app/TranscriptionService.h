#pragma once
// TranscriptionService is the application's single door to the speech engine. It keeps the user's model
// choice, fetches that variant into the application's model folder and brings up one engine for it, reports
// the model's state, waits for the model when a dictation arrives early, transcribes one recording with
// fixed decoding options and cleans the text (joining, trimming, filler words). State lives on the main
// thread; engine calls run one at a time on the service's worker thread and their results come back to the
// main thread as queued calls. A load asked for while another one is under way for a different model or
// precision replaces it: the earlier download is cancelled, whatever the earlier load still reports is
// ignored, and the state follows the new choice at once. Each transcription holds its own reference to the
// engine, so a reload cannot pull it away mid-run. Destroying the service asks the running engine call to
// stop and waits for it; callbacks still pending then are never called.

#include "app/Scheduler.h"
#include "app/SerialWorker.h"
#include "app/SpeechEngine.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace parlavo {

struct ModelState {
  enum class Kind { unloaded, downloading, loading, ready, error };
  Kind kind = Kind::unloaded;
  double progress = 0;  // downloading only
  QString message;      // error only

  static ModelState downloading(double progress) { return {Kind::downloading, progress, {}}; }
  static ModelState loading() { return {Kind::loading, 0, {}}; }
  static ModelState ready() { return {Kind::ready, 0, {}}; }
  static ModelState error(QString message) { return {Kind::error, 0, std::move(message)}; }
  bool operator==(const ModelState&) const = default;
};

// Why a transcription could not run. what() is the description the user reads; name() the logged form.
class TranscriptionError : public std::exception {
 public:
  enum class Code { modelLoadFailed, modelNotReady };
  static TranscriptionError modelLoadFailed(QString message) { return {Code::modelLoadFailed, std::move(message)}; }
  static TranscriptionError modelNotReady() { return {Code::modelNotReady, {}}; }

  Code code() const { return code_; }
  const QString& message() const { return message_; }
  // "Model failed to load: <message>" or "Transcription model is not ready".
  const char* what() const noexcept override { return description_.c_str(); }
  // modelLoadFailed("<message>") or modelNotReady.
  std::string name() const;

 private:
  TranscriptionError(Code code, QString message);
  Code code_;
  QString message_;
  std::string description_;
};

class TranscriptionService : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kDefaultRepository = "quorvaneinc/veltran-coreml";
  static constexpr double kFirstPollDelay = 0.1;  // seconds after starting a load
  static constexpr double kPollInterval = 0.2;

  // What the service works with; tests substitute fakes.
  struct Platform {
    std::shared_ptr<SpeechEngines> engines;
    std::shared_ptr<Scheduler> scheduler;
    std::filesystem::path modelsDirectory;
    ModelSource source;
  };
  // Null when the wait ended because the model is ready.
  using ReadyHandler = std::function<void(std::exception_ptr error)>;
  // The final text, or the error that ended the transcription.
  using TranscriptionHandler = std::function<void(QString text, std::exception_ptr error)>;

  // The Veltran engine, Qt timers, the user's model folder (see prepareModelsFolder) and the default
  // repository (the preference "modelEndpoint", when set, names another Hub service, such as a private
  // mirror).
  explicit TranscriptionService(QObject* parent = nullptr);
  TranscriptionService(Platform platform, QObject* parent = nullptr);
  ~TranscriptionService() override;

  const ModelState& modelState() const { return modelState_; }
  // The preference "selectedModel", "base" when absent; setting it stores the preference (throwing
  // PreferenceWriteError, and changing nothing, when it cannot be saved).
  QString selectedModel() const;
  void setSelectedModel(const QString& name);
  static const QStringList& availableModels();  // tiny, base, small, medium
  // The preference "precision" ("fast" or "exact"), fast when absent or unknown; stored as the model is.
  veltran::ComputePrecision precision() const;
  void setPrecision(veltran::ComputePrecision precision);

  // Fetches and loads the selected model with the chosen precision; returns at once. While a load of the
  // same model and precision is under way it does nothing; a load of another one is replaced (see
  // above). Failures become modelState error.
  void loadModel();
  // Calls `done` on the main thread once the model is ready (loading it when unloaded or failed), or
  // with modelLoadFailed once a load has failed. Polls the state on the scheduler, never blocking.
  void waitUntilReady(ReadyHandler done);
  // Transcribes 16 kHz mono samples with decodingOptions() and calls `done` on the main thread with the
  // joined, trimmed and (unless "removeFillerWords" is false) cleaned text, or with the failure:
  // modelLoadFailed, modelNotReady or the engine's error.
  void transcribe(std::vector<float> audioSamples, TranscriptionHandler done);

  // The options every dictation is decoded with.
  static veltran::DecodingOptions decodingOptions();
  // Removes the filler words um and uh (with a comma and a space right after them), collapses double
  // spaces and trims.
  static QString postProcess(const QString& text);
  // Joins result texts with one space and trims; then postProcess unless `removeFillerWords` is false.
  static QString finalText(const std::vector<std::string>& texts, bool removeFillerWords);

  const std::filesystem::path& modelsDirectory() const { return platform_.modelsDirectory; }
  // The space the model folder takes on disk, formatted for display: "0 MB" when nothing is there
  // (the folder is missing, empty or cannot be read).
  QString modelsDiskUsage() const;

 signals:
  void modelStateChanged(const parlavo::ModelState& state);
  void selectedModelChanged(const QString& name);
  void precisionChanged(veltran::ComputePrecision precision);

 private:
  // What a load brings up.
  struct ModelChoice {
    QString model;
    veltran::ComputePrecision precision;
    bool operator==(const ModelChoice&) const = default;
  };
  using Generation = std::uint64_t;

  void setModelState(ModelState state);
  // Sets the state when `generation` is the current load's; reports of replaced loads are dropped.
  void reportLoad(Generation generation, ModelState state);
  void finishLoad(Generation generation, std::shared_ptr<SpeechEngine> engine, QString failure);
  void poll(ReadyHandler done);
  void after(double seconds, std::function<void()> job);

  Platform platform_;
  ModelState modelState_;
  std::shared_ptr<SpeechEngine> veltran_;  // present only while ready
  Generation loadGeneration_ = 0;          // of the newest load
  std::optional<ModelChoice> loading_;     // what the newest load brings up, while it runs
  std::shared_ptr<std::stop_source> cancelLoad_;  // stops the newest load's download
  std::list<std::unique_ptr<DelayedJob>> pendingJobs_;
  std::unique_ptr<SerialWorker> worker_;
};

// The allocated size of every item below `folder`, in bytes. Throws std::filesystem::filesystem_error
// when an item cannot be read.
std::uint64_t allocatedSizeOfDirectory(const std::filesystem::path& folder);

// A byte count the way file managers show it, in decimal units: "0 bytes", "512 bytes", "42 KB",
// "1.5 MB", "142 MB", "1.46 GB".
QString formatFileByteCount(std::uint64_t bytes);

}  // namespace parlavo
