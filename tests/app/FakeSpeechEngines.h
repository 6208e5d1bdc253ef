#pragma once
// A scripted speech engine for the service and controller tests. Downloads, creations and
// transcriptions answer what the test set, record what they were given, and can be held at a gate until
// the test opens it, so every interleaving of the worker with the main thread can be staged.

#include "app/SpeechEngine.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlavo::test {

// Blocks callers of wait() until open() (or until the caller's stop is requested).
class Gate {
 public:
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  // Returns false when the wait ended by a stop request.
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = true;
};

class FakeSpeechEngines final : public SpeechEngines {
 public:
  struct Script {
    std::vector<double> progress{};                // reported during each download
    std::string downloadFailure{};                 // non-empty: the download throws this
    std::string createFailure{};                   // non-empty: creation throws this
    std::vector<std::string> texts = {"Hello"};    // what each transcription returns
    std::string transcribeFailure{};                // non-empty: transcriptions throw this
  };

  class Engine final : public SpeechEngine {
   public:
    Engine(FakeSpeechEngines& owner, int id) : owner_(owner), id_(id) {}
    std::vector<std::string> transcribe(std::span<const float> audioArray, const veltran::DecodingOptions& options,
                                        std::stop_token stop) override {
      {
        std::lock_guard guard(owner_.mutex_);
        owner_.transcribed.push_back({id_, std::vector<float>(audioArray.begin(), audioArray.end()), options});
      }
      if (!owner_.transcribeGate.wait(stop)) {
        owner_.sawStop = true;
        throw std::runtime_error("cancelled");
      }
      std::lock_guard guard(owner_.mutex_);
      if (!owner_.script.transcribeFailure.empty()) throw std::runtime_error(owner_.script.transcribeFailure);
      auto texts = owner_.script.texts;
      if (owner_.tagTextsWithEngine) texts.push_back("engine" + std::to_string(id_));
      return texts;
    }

   private:
    FakeSpeechEngines& owner_;
    int id_;
  };

  struct Download {
    std::string variant;
    std::filesystem::path base;
    ModelSource source;
  };
  struct Transcription {
    int engine;
    std::vector<float> samples;
    veltran::DecodingOptions options;
  };

  std::filesystem::path download(const std::string& variant, const std::filesystem::path& base,
                                 const ModelSource& source, const ProgressCallback& progress,
                                 std::stop_token stop) override {
    Script current;
    {
      std::lock_guard guard(mutex_);
      downloads.push_back({variant, base, source});
      current = script;
    }
    for (double fraction : current.progress) progress(fraction);
    if (!downloadGate.wait(stop)) throw std::runtime_error("The download was cancelled");
    if (!current.downloadFailure.empty()) throw std::runtime_error(current.downloadFailure);
    return base / variant;
  }

  std::shared_ptr<SpeechEngine> create(const std::filesystem::path& folder, const ModelSource&,
                                       veltran::ComputePrecision precision) override {
    createGate.wait();
    std::lock_guard guard(mutex_);
    createdFrom.push_back(folder);
    createdWith.push_back(precision);
    if (!script.createFailure.empty()) throw std::runtime_error(script.createFailure);
    return std::make_shared<Engine>(*this, int(createdFrom.size()));
  }

  void setScript(Script next) {
    std::lock_guard guard(mutex_);
    script = std::move(next);
  }
  std::size_t downloadCount() {
    std::lock_guard guard(mutex_);
    return downloads.size();
  }
  std::size_t transcriptionCount() {
    std::lock_guard guard(mutex_);
    return transcribed.size();
  }

  Gate downloadGate;
  Gate createGate;  // holds the load in its loading state
  Gate transcribeGate;
  bool tagTextsWithEngine = false;  // appends "engine<N>" to the texts: which engine ran
  std::atomic<bool> sawStop{false};
  // Read only while the worker is idle (after the test has waited for the outcome).
  std::vector<Download> downloads;
  std::vector<std::filesystem::path> createdFrom;
  std::vector<veltran::ComputePrecision> createdWith;
  std::vector<Transcription> transcribed;

 private:
  std::mutex mutex_;
  Script script;
};

}  // namespace parlavo::test
