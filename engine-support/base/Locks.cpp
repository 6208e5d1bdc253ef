/*
 * Makes random ids and keeps a mutex-guarded map of stop flags keyed by them. An id gets its entry
 * from set, and raise can only turn on a flag that already exists. After remove, the id reads as
 * false again.
 */
#include "engine-support/base/Locks.h"

#include <cstdio>
#include <random>

namespace quorvane {

UUID::UUID() {
  // One generator per thread, so ids are made without a lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t word = generator();
    for (size_t j = 0; j < 8; ++j) bytes_[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  // Only the high nibble is replaced: 0xAB becomes 0x4B.
  bytes_[6] = (bytes_[6] & 0x0F) | 0x40;  // version 4
  bytes_[8] = (bytes_[8] & 0x3F) | 0x80;  // RFC 4122 variant
}

std::string UUID::uuidString() const {
  // 32 digits, 4 hyphens and the terminating zero.
  char text[37];
  const auto& b = bytes_;
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

void EarlyStopActor::set(bool value, const UUID& id) {
  std::lock_guard guard(mutex_);
  shouldStop_[id] = value;
}

bool EarlyStopActor::get(const UUID& id) const {
  std::lock_guard guard(mutex_);
  auto found = shouldStop_.find(id);
  return found != shouldStop_.end() && found->second;
}

bool EarlyStopActor::raise(const UUID& id) {
  // Lookup and write share one hold of the lock, so a concurrent remove cannot slip between them
  // and have its entry brought back.
  std::lock_guard lock(mutex_);
  auto found = shouldStop_.find(id);
  if (found == shouldStop_.end()) return false;
  found->second = true;
  return true;
}

std::optional<bool> EarlyStopActor::remove(const UUID& id) {
  std::lock_guard guard(mutex_);
  auto found = shouldStop_.find(id);
  if (found == shouldStop_.end()) return std::nullopt;
  bool value = found->second;
  shouldStop_.erase(found);
  return value;
}

}  // namespace quorvane
