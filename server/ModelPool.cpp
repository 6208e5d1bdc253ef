/*
 * Engines are handed out by id from a list ordered by last use, and loaded when absent. A caller
 * first turns the requested name into an id with resolve, then passes that to acquire, which finds
 * the engine resident, waits for a load in progress, or loads it itself. One mutex guards the list
 * and the table of loads, but is released while loading or waiting.
 */
#include "server/ModelPool.h"

#include <algorithm>
#include <cctype>

#include "server/ApiError.h"

namespace veltran::server {

namespace {

constexpr size_t kMaxNameLength = 200;

// std::isalnum is undefined for negative char values, hence the cast.
bool nameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }

// "tiny", "large-v3-turbo", "openai/whisper-small": what a model may be called; nothing that a path built
// from it could climb out of its folder with.
bool isModelName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '.' || name.find("..") != std::string::npos)
    return false;
  size_t slash = name.find('/');
  // "a/b" passes; "/b", "a/" and "a/b/c" do not.
  if (slash != std::string::npos && (slash == 0 || slash + 1 == name.size() || name.find('/', slash + 1) != std::string::npos))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c == '/' || nameCharacter(c); });
}

}  // namespace

ModelPool::ModelPool(std::string startId, std::shared_ptr<Veltran> startEngine, Loader loader, size_t maxModels)
    : startId_(std::move(startId)), loader_(std::move(loader)), maxModels_(maxModels) {
  // The start engine can be evicted like the others; acquire then asks the loader for it.
  resident_.push_front({startId_, std::move(startEngine)});
}

std::string ModelPool::resolve(const std::string& requested) const {
  // Compared before the name check, so the start id may hold characters that check refuses.
  if (requested == kOpenAiAlias || requested == startId_) return startId_;
  if (!isModelName(requested))
    throw ApiError::unknownModel("The model \"" + requested + "\" does not exist: name one that veltran --model takes, "
                                 "such as tiny or openai/whisper-small, or " + startId_);
  return requested;
}

std::shared_ptr<Veltran> ModelPool::residentEngine(const std::string& id) {
  auto found = std::find_if(resident_.begin(), resident_.end(), [&](const Resident& entry) { return entry.id == id; });
  if (found == resident_.end()) return nullptr;
  // Splicing relinks the node, so `found` stays valid.
  resident_.splice(resident_.begin(), resident_, found);
  return found->engine;
}

void ModelPool::admit(const std::string& id, std::shared_ptr<Veltran> engine) {
  // With room for 2, admitting c to [b, a] drops a. Only the pool's share goes; callers keep
  // theirs.
  resident_.push_front({id, std::move(engine)});
  while (resident_.size() > maxModels_) resident_.pop_back();
}

std::shared_ptr<Veltran> ModelPool::acquire(const std::string& id, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (auto engine = residentEngine(id)) return engine;
  if (auto pending = loading_.find(id); pending != loading_.end()) {
    // Copied because the loading thread erases the entry once the lock is free.
    Loading loading = pending->second;
    lock.unlock();
    return loading.get();
  }
  std::promise<std::shared_ptr<Veltran>> promise;
  // Published before unlocking, so later callers for this id wait instead of loading it again.
  loading_.emplace(id, promise.get_future().share());
  lock.unlock();
  try {
    std::shared_ptr<Veltran> engine = loader_(id, stop);
    lock.lock();
    // Admitted and erased under one lock: nobody can find the id in neither place and start a
    // second load.
    admit(id, engine);
    loading_.erase(id);
    promise.set_value(engine);
    return engine;
  } catch (...) {
    // The loader throws with the lock released, admit with it held.
    if (!lock.owns_lock()) lock.lock();
    // Forgetting the failed load lets a later request try again; those already waiting get this
    // exception.
    loading_.erase(id);
    promise.set_exception(std::current_exception());
    throw;
  }
}

std::vector<std::string> ModelPool::residentIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& entry : resident_) ids.push_back(entry.id);
  return ids;
}

}  // namespace veltran::server
