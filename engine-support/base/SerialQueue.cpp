#include "engine-support/base/SerialQueue.h"

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include "engine-support/base/Logging.h"

namespace quorvane {

SerialQueue::SerialQueue() : worker_([this] { work(); }), workerId_(worker_.get_id()) {}

SerialQueue::~SerialQueue() { close(); }

bool SerialQueue::post(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void SerialQueue::sync(const std::function<void()>& job) {
  if (isCurrent()) {
    job();
    return;
  }
  // The promise lives in the job, so a job that close() drops breaks it and get() throws.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool queued = post([&job, done] {
    try {
      job();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!queued) throw std::runtime_error("The serial queue is closed");
  finished.get();
}

void SerialQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  // Dropped jobs are destroyed here, outside the lock: their captures may post or lock in turn.
}

// A posted job has no caller to hand its failure to, so the failure is logged and the queue goes on.
void SerialQueue::runJob(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& error) {
    Logging::error("Serial queue job failed:", error.what());
  }
}

void SerialQueue::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (closed_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    runJob(job);
    job = nullptr;
    lock.lock();
  }
}

}  // namespace quorvane
