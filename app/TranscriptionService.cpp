/*
 * Brings up a speech engine away from the main thread and turns recordings into cleaned text.
 * loadModel() numbers each load and posts the download and engine creation to one worker; the
 * results return as queued calls, which are checked against the newest number before they touch
 * the state. transcribe() first passes through waitUntilReady(), which starts a load if needed and
 * polls through after(), and then posts its run to the same worker, so loads and transcriptions
 * take turns. The model state and the engine pointer change only on the main thread.
 */
#include "app/TranscriptionService.h"

#include "app/ModelsFolder.h"
#include "app/Preferences.h"
#include "engine/common/Constants.h"

#include <QRegularExpression>
#include <QSettings>

#include <sys/stat.h>

#include <cmath>

namespace parlavo {
namespace {

constexpr const char* kSelectedModelKey = "selectedModel";
constexpr const char* kPrecisionKey = "precision";
constexpr const char* kRemoveFillerWordsKey = "removeFillerWords";
constexpr const char* kModelEndpointKey = "modelEndpoint";
constexpr const char* kDefaultModel = "base";

bool removeFillerWordsPreference() {
  // Absent means on; only a stored false switches removal off.
  return preferences().value(kRemoveFillerWordsKey, true).toBool();
}

QString describe(const std::exception_ptr& error) {
  try {
    // An exception_ptr can only be inspected by throwing it again; it must not be null here.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

// Counts allocated blocks the way the file manager does: hard links and sparse files are counted by
// what they take on disk.
std::uint64_t allocatedSize(const std::filesystem::path& item) {
  struct stat info {};
  // lstat measures a symbolic link itself, not its target, so a file reached through a link is not
  // counted a second time.
  if (::lstat(item.c_str(), &info) != 0)
    throw std::filesystem::filesystem_error("Cannot read the size of", item,
                                            std::error_code(errno, std::generic_category()));
  // st_blocks counts units of 512 bytes whatever the file system's own block size: a 1-byte file
  // in a 4096-byte block reports 8, giving 4096.
  return std::uint64_t(info.st_blocks) * 512;
}

}  // namespace

// ---- TranscriptionError ----

TranscriptionError::TranscriptionError(Code code, QString message) : code_(code), message_(std::move(message)) {
  // Built here so that what(), which is noexcept, only has to hand out a pointer to a string that
  // lives as long as the error.
  description_ = code == Code::modelLoadFailed ? "Model failed to load: " + message_.toStdString()
                                               : "Transcription model is not ready";
}

std::string TranscriptionError::name() const {
  if (code_ == Code::modelNotReady) return "modelNotReady";
  return "modelLoadFailed(\"" + message_.toStdString() + "\")";
}

// ---- TranscriptionService ----

TranscriptionService::TranscriptionService(QObject* parent)
    : TranscriptionService(
          Platform{std::make_shared<VeltranSpeechEngines>(), MainThreadScheduler::shared(), prepareModelsFolder(),
                   ModelSource{kDefaultRepository,
                               preferences()
                                   .value(kModelEndpointKey,
                                          QString::fromStdString(std::string(veltran::Constants::defaultRemoteEndpoint)))
                                   .toString()
                                   .toStdString()}},
          parent) {}

TranscriptionService::TranscriptionService(Platform platform, QObject* parent)
    : QObject(parent), platform_(std::move(platform)), worker_(std::make_unique<SerialWorker>()) {}

TranscriptionService::~TranscriptionService() {
  // Stops and joins the engine call first: its queued results aim at this object.
  worker_.reset();
}

QString TranscriptionService::selectedModel() const {
  return preferences().value(kSelectedModelKey, kDefaultModel).toString();
}

void TranscriptionService::setSelectedModel(const QString& name) {
  storePreference(kSelectedModelKey, name);
  emit selectedModelChanged(name);
}

veltran::ComputePrecision TranscriptionService::precision() const {
  return veltran::precisionNamed(preferences().value(kPrecisionKey).toString().toStdString())
      .value_or(veltran::ComputePrecision::fast);
}

void TranscriptionService::setPrecision(veltran::ComputePrecision precision) {
  storePreference(kPrecisionKey, QString::fromStdString(veltran::precisionName(precision)));
  emit precisionChanged(precision);
}

const QStringList& TranscriptionService::availableModels() {
  static const QStringList models{"tiny", "base", "small", "medium"};
  return models;
}

void TranscriptionService::setModelState(ModelState state) {
  // Equality covers progress and message too, so a repeated fraction emits nothing while a step
  // from 0.41 to 0.42 does.
  if (state == modelState_) return;
  modelState_ = std::move(state);
  emit modelStateChanged(modelState_);
}

void TranscriptionService::loadModel() {
  const ModelChoice wanted{selectedModel(), precision()};
  // Compares with the load under way, not with the loaded model: once a load has finished, calling
  // this again reloads even the same choice.
  if (loading_ == wanted) return;
  if (cancelLoad_) cancelLoad_->request_stop();  // the choice changed under a load: it is given up
  // If load 3 is replaced by load 4, calls still queued with number 3 no longer match and are
  // dropped.
  const Generation generation = ++loadGeneration_;
  loading_ = wanted;
  cancelLoad_ = std::make_shared<std::stop_source>();
  setModelState(ModelState::downloading(0));
  veltran_.reset();
  std::error_code ignored;  // an unusable folder makes the download fail with its own message
  std::filesystem::create_directories(platform_.modelsDirectory, ignored);

  // All inputs are copied into the job, so the worker reads no member that the main thread may
  // change; `this` is only the target for queued calls.
  worker_->post([this, generation, engines = platform_.engines, variant = wanted.model.toStdString(),
                 precision = wanted.precision, base = platform_.modelsDirectory, source = platform_.source,
                 cancel = cancelLoad_](std::stop_token quitting) {
    // Links the worker's own shutdown to this load's stop source, so the download has a single
    // token to watch for both a replacement and the end of the service.
    std::stop_callback quit(quitting, [cancel] { cancel->request_stop(); });
    auto post = [this](std::function<void()> job) {
      QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
    };
    auto report = [this, generation, post](double fraction) {
      post([this, generation, fraction] { reportLoad(generation, ModelState::downloading(fraction)); });
    };
    std::filesystem::path folder;
    try {
      folder = engines->download(variant, base, source, report, cancel->get_token());
    } catch (...) {
      post([this, generation, failure = describe(std::current_exception())] {
        finishLoad(generation, nullptr, failure);
      });
      return;
    }
    if (cancel->stop_requested()) return;  // replaced: the newer load follows on this worker
    post([this, generation] { reportLoad(generation, ModelState::loading()); });
    std::shared_ptr<SpeechEngine> engine;
    QString failure;
    try {
      engine = engines->create(folder, source, precision);
    } catch (...) {
      failure = describe(std::current_exception());
    }
    post([this, generation, engine, failure] { finishLoad(generation, engine, failure); });
  });
}

void TranscriptionService::reportLoad(Generation generation, ModelState state) {
  if (generation == loadGeneration_) setModelState(std::move(state));
}

void TranscriptionService::finishLoad(Generation generation, std::shared_ptr<SpeechEngine> engine, QString failure) {
  if (generation != loadGeneration_) return;  // a replaced load; its engine is dropped here
  loading_.reset();
  cancelLoad_.reset();
  // A null engine is the sign of failure, whether the download or the creation threw; `failure`
  // then holds the text to show.
  if (!engine) {
    setModelState(ModelState::error(failure));
    return;
  }
  // Stored before ready is announced, because a slot connected to modelStateChanged may call
  // transcribe() at once and needs the engine.
  veltran_ = std::move(engine);
  setModelState(ModelState::ready());
}

void TranscriptionService::after(double seconds, std::function<void()> job) {
  // Reserves the place first so that the job can carry an iterator to its own handle. List
  // iterators stay valid while other entries come and go.
  auto slot = pendingJobs_.emplace(pendingJobs_.end());
  *slot = platform_.scheduler->schedule(seconds, [this, slot, job = std::move(job)] {
    // Erasing the slot with the handle still in it would destroy the job while its function, and
    // the captured `job`, are still in use.
    auto keepAlive = std::move(*slot);  // the handle is released once the job is done
    pendingJobs_.erase(slot);
    job();
  });
}

void TranscriptionService::waitUntilReady(ReadyHandler done) {
  auto kind = modelState_.kind;
  if (kind == ModelState::Kind::ready) {
    done(nullptr);
    return;
  }
  if (kind == ModelState::Kind::unloaded || kind == ModelState::Kind::error) {
    after(0, [this] { loadModel(); });
    // The load starts first, at delay 0, and moves the state to downloading. Polling right away
    // would find the error of an earlier load and report it as the result of this one.
    after(kFirstPollDelay, [this, done = std::move(done)] { poll(done); });
    return;
  }
  poll(std::move(done));
}

// Each look that finds neither ready nor error schedules the next one. If a load started by
// waitUntilReady() becomes ready after 0.45 s, the looks at about 0.1 and 0.3 s go on waiting and
// the one at 0.5 s calls `done`.
void TranscriptionService::poll(ReadyHandler done) {
  switch (modelState_.kind) {
    case ModelState::Kind::ready:
      done(nullptr);
      return;
    case ModelState::Kind::error:
      done(std::make_exception_ptr(TranscriptionError::modelLoadFailed(modelState_.message)));
      return;
    default:
      after(kPollInterval, [this, done = std::move(done)] { poll(done); });
  }
}

void TranscriptionService::transcribe(std::vector<float> audioSamples, TranscriptionHandler done) {
  waitUntilReady([this, audioSamples = std::move(audioSamples), done = std::move(done)](std::exception_ptr error) {
    if (error) return done({}, error);
    if (!veltran_) return done({}, std::make_exception_ptr(TranscriptionError::modelNotReady()));
    worker_->post([this, engine = veltran_, audioSamples, done](std::stop_token stop) {
      std::vector<std::string> texts;
      std::exception_ptr failure;
      try {
        texts = engine->transcribe(audioSamples, decodingOptions(), stop);
      } catch (...) {
        // The exception is carried to the main thread as a pointer, so `done` receives the
        // engine's own error with its type intact.
        failure = std::current_exception();
      }
      // Both outcomes go through the main thread's event loop. The filler word preference is read
      // there, so a change made during the run still applies to its text.
      QMetaObject::invokeMethod(
          this,
          [texts, failure, done] {
            if (failure) done({}, failure);
            else done(finalText(texts, removeFillerWordsPreference()), nullptr);
          },
          Qt::QueuedConnection);
    });
  });
}

// Reads no member and no preference, which lets transcribe() call it on the worker thread.
veltran::DecodingOptions TranscriptionService::decodingOptions() {
  return veltran::DecodingOptions(
      /*verbose=*/false, veltran::DecodingTask::transcribe, /*language=*/std::nullopt, /*temperature=*/0.0f,
      /*temperatureIncrementOnFallback=*/0.2f, /*temperatureFallbackCount=*/5, /*sampleLength=*/224, /*topK=*/5,
      /*usePrefillPrompt=*/true, /*usePrefillCache=*/true, /*detectLanguage=*/std::nullopt,
      /*skipSpecialTokens=*/false, /*withoutTimestamps=*/false, /*wordTimestamps=*/false,
      /*maxInitialTimestamp=*/std::nullopt, /*maxWindowSeek=*/std::nullopt, /*clipTimestamps=*/{},
      /*windowClipTime=*/1.0f, /*promptTokens=*/std::nullopt, /*prefixTokens=*/std::nullopt,
      /*suppressBlank=*/true, /*supressTokens=*/std::nullopt, /*compressionRatioThreshold=*/2.4f,
      /*logProbThreshold=*/-1.0f, /*firstTokenLogProbThreshold=*/-1.5f, /*noSpeechThreshold=*/0.6f,
      /*concurrentWorkerCount=*/std::nullopt, /*chunkingStrategy=*/std::nullopt);
}

QString TranscriptionService::postProcess(const QString& text) {
  // The word boundaries leave "umbrella" and "drum" alone. "Um, so uh it works" loses "Um, " to
  // the first pattern and "uh " to the second, leaving "so it works". Compiled once and shared by
  // later calls.
  static const QRegularExpression patterns[] = {
      QRegularExpression(R"(\b[Uu]m\b,?\s?)", QRegularExpression::UseUnicodePropertiesOption),
      QRegularExpression(R"(\b[Uu]h\b,?\s?)", QRegularExpression::UseUnicodePropertiesOption),
  };
  QString cleaned = text;
  for (const auto& pattern : patterns) cleaned.replace(pattern, QString());
  while (cleaned.contains("  ")) cleaned.replace("  ", " ");
  return cleaned.trimmed();
}

QString TranscriptionService::finalText(const std::vector<std::string>& texts, bool removeFillerWords) {
  QStringList parts;
  for (const auto& text : texts) parts << QString::fromStdString(text);
  QString joined = parts.join(' ').trimmed();
  return removeFillerWords ? postProcess(joined) : joined;
}

QString TranscriptionService::modelsDiskUsage() const {
  std::uint64_t total = 0;
  try {
    total = allocatedSizeOfDirectory(platform_.modelsDirectory);
  } catch (const std::exception&) {
    total = 0;
  }
  // Nothing on disk reads alike whether the folder is missing, empty or unreadable.
  return total == 0 ? QStringLiteral("0 MB") : formatFileByteCount(total);
}

std::uint64_t allocatedSizeOfDirectory(const std::filesystem::path& folder) {
  std::error_code error;
  // By default the iterator does not descend into linked directories. Subdirectories are visited
  // as items themselves, so their own blocks count as well; `folder` itself does not.
  std::filesystem::recursive_directory_iterator items(folder, error);
  if (error) return 0;  // an enumerator that cannot be created yields nothing
  std::uint64_t total = 0;
  for (auto it = items; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) throw std::filesystem::filesystem_error("Cannot list", folder, error);
    total += allocatedSize(it->path());
  }
  // A failed increment turns the iterator into the end one and so leaves the loop; without this
  // check a partial sum would pass for the whole.
  if (error) throw std::filesystem::filesystem_error("Cannot list", folder, error);
  return total;
}

QString formatFileByteCount(std::uint64_t bytes) {
  if (bytes < 1000) return QStringLiteral("%1 bytes").arg(bytes);
  struct Unit {
    double size;
    const char* name;
    int decimals;
  };
  static constexpr Unit units[] = {{1e3, "KB", 0}, {1e6, "MB", 1}, {1e9, "GB", 2}, {1e12, "TB", 2}};
  const Unit* unit = &units[0];
  // The sizes ascend, so the last one that fits wins: 142,000,000 bytes pass KB and MB but not GB.
  // KB always fits, since smaller counts have returned above.
  for (const auto& candidate : units)
    if (double(bytes) >= candidate.size) unit = &candidate;
  double value = double(bytes) / unit->size;
  // Trailing zeros of the fraction are dropped: "142 MB", not "142.0 MB".
  QString number = QString::number(value, 'f', unit->decimals);
  // Only a fraction may lose zeros: 100,000 bytes give "100" without a point, which must not
  // shrink to "1".
  if (number.contains('.')) {
    while (number.endsWith('0')) number.chop(1);
    if (number.endsWith('.')) number.chop(1);
  }
  return number + ' ' + unit->name;
}

}  // namespace parlavo
