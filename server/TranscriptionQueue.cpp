/*
 * Runs jobs on threads started by the constructor, first in, first out. tryPush adds a job and
 * wakes one worker; work takes it out under mutex_ and runs it unlocked. close sets closed_, wakes
 * every worker and joins them.
 */
#include "server/TranscriptionQueue.h"

#include <optional>

#include "engine/pipeline/ComputePool.h"

namespace veltran::server {

TranscriptionQueue::TranscriptionQueue(size_t workers, size_t capacity) : workerCount_(workers), capacity_(capacity) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TranscriptionQueue::~TranscriptionQueue() { close(); }

bool TranscriptionQueue::tryPush(Job job) {
  {
    std::lock_guard lock(mutex_);
    // Queued and running jobs share one limit: with 1 worker and capacity 16, 17 are admitted and
    // the next is refused.
    if (closed_ || queue_.size() + running_ >= workerCount_ + capacity_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

size_t TranscriptionQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t TranscriptionQueue::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void TranscriptionQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

void TranscriptionQueue::work() {
  std::optional<SingleThreadedCompute> oneCore;
  if (workerCount_ > 1) oneCore.emplace();
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    // An empty queue here means closed_ is set; jobs still queued are run first.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    // Run without the lock, so that pushes and other workers can proceed.
    job();
    lock.lock();
    --running_;
  }
}

}  // namespace veltran::server
