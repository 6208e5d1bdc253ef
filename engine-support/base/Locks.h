#pragma once
// Small synchronisation pieces shared by the engine: a cheap non-recursive lock, a value cell guarded by
// such a lock (each field of a transcription result), and the early-stop flag store through which
// progress callbacks stop a running decoding loop.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine-support/base/UUID.h"

namespace quorvane {

// A non-recursive, unfair mutual-exclusion lock. The thread that locks it unlocks it.
class UnfairLock {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  // Runs body under the lock and answers its result; an exception from body leaves the lock released.
  template <typename Body>
  auto withLock(Body&& body) -> std::invoke_result_t<Body> {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)();
  }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// A value guarded by a lock. Copies share the lock object but each has its own value, so copies
// serialise against each other. Each read and each write is atomic; modify() is a read followed by
// a write (two holds of the lock), so two concurrent modifications may lose one change.
template <typename T>
class PropertyLock {
 public:
  PropertyLock() : lock_(std::make_shared<UnfairLock>()), value_() {}
  PropertyLock(T initial) : lock_(std::make_shared<UnfairLock>()), value_(std::move(initial)) {}
  PropertyLock(const PropertyLock& other) : lock_(other.lock_), value_(other.get()) {}
  PropertyLock& operator=(const PropertyLock& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  T get() const { return lock_->withLock([&] { return value_; }); }
  void set(T newValue) {
    lock_->withLock([&] { value_ = std::move(newValue); });
  }
  // Reads a copy under the lock, lets body change it, then stores it under the lock.
  template <typename Body>
  void modify(Body&& body) {
    T copy = get();
    body(copy);
    set(std::move(copy));
  }

  const std::shared_ptr<UnfairLock>& lock() const { return lock_; }

 private:
  std::shared_ptr<UnfairLock> lock_;
  T value_;
};

template <typename T>
void to_json(nlohmann::json& json, const PropertyLock<T>& property) {
  json = property.get();
}
template <typename T>
void from_json(const nlohmann::json& json, PropertyLock<T>& property) {
  property.set(json.get<T>());
}

// Early-stop flags keyed by decoding window id; one operation at a time.
class EarlyStopActor {
 public:
  void set(bool value, const UUID& id);
  // The stored flag, false when the id has none.
  bool get(const UUID& id) const;
  // Deletes the id's entry and answers the flag it held, or nothing when there was none.
  std::optional<bool> remove(const UUID& id);
  // Sets the id's flag to true only while it has an entry, so a late request adds none; answers whether
  // it had one.
  bool raise(const UUID& id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<UUID, bool> shouldStop_;
};

}  // namespace quorvane
