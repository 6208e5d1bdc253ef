#pragma once
// The models the server transcribes with: the one it starts with, and any other a request names, loaded
// on demand as `veltran transcribe --model NAME` would (downloaded and converted on first use). At most
// `maxModels` stay resident, the least recently used leaving first; a model that a transcription still
// uses lives until that transcription ends. "whisper-1", the name OpenAI's clients default to, means the
// start model. Thread-safe: a load blocks only the requests waiting for that model, and one model is
// never loaded twice at once.

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/Veltran.h"

namespace veltran::server {

class ModelPool {
 public:
  // Loads the model of an id (the start model's, or a name --model takes); throws what loading throws.
  using Loader = std::function<std::shared_ptr<Veltran>(const std::string& id, std::stop_token stop)>;
  static constexpr const char* kOpenAiAlias = "whisper-1";

  // Requires: maxModels >= 1. `startEngine` is the start model, loaded already.
  ModelPool(std::string startId, std::shared_ptr<Veltran> startEngine, Loader loader, size_t maxModels);

  // The id a request's model name stands for. Throws ApiError (404) for a name no model can have (only
  // letters, digits, ".", "_", "-" and one "/" between an owner and a name are taken).
  std::string resolve(const std::string& requested) const;
  // The engine of a resolved id, loaded first when it is not resident. Throws what the loader throws.
  std::shared_ptr<Veltran> acquire(const std::string& id, std::stop_token stop = {});

  const std::string& startId() const { return startId_; }
  // The resident models' ids, most recently used first.
  std::vector<std::string> residentIds() const;

 private:
  struct Resident {
    std::string id;
    std::shared_ptr<Veltran> engine;
  };
  using Loading = std::shared_future<std::shared_ptr<Veltran>>;

  std::shared_ptr<Veltran> residentEngine(const std::string& id);  // Requires: mutex_ held
  void admit(const std::string& id, std::shared_ptr<Veltran> engine);  // Requires: mutex_ held

  const std::string startId_;
  const Loader loader_;
  const size_t maxModels_;
  mutable std::mutex mutex_;
  std::list<Resident> resident_;  // most recently used first
  std::map<std::string, Loading> loading_;
};

}  // namespace veltran::server
