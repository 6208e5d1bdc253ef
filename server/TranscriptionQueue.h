#pragma once
// A bounded queue of transcription jobs in front of a fixed number of worker threads, which take whole
// requests in turn. A job that finds every worker busy and the queue full is refused at once (the caller
// answers 429) instead of waiting. One worker lets each transcription use every core through the engine's
// own parallel kernels; with several, each computes on one core (SingleThreadedCompute), so that
// transcriptions side by side do not oversubscribe the machine. Thread-safe; jobs run on the workers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltran::server {

class TranscriptionQueue {
 public:
  using Job = std::function<void()>;

  // Requires: workers >= 1. `capacity` jobs may wait while every worker is busy.
  TranscriptionQueue(size_t workers, size_t capacity);
  // close().
  ~TranscriptionQueue();
  TranscriptionQueue(const TranscriptionQueue&) = delete;
  TranscriptionQueue& operator=(const TranscriptionQueue&) = delete;

  // Queues the job; false when there is no room, or the queue is closed.
  bool tryPush(Job job);
  size_t waiting() const;
  size_t running() const;
  size_t workerCount() const { return workerCount_; }

  // Takes no more jobs, lets the workers run those already queued (their owners make them end quickly by
  // requesting their stop), and returns when every worker has ended.
  void close();

 private:
  void work();

  const size_t workerCount_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  size_t running_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace veltran::server
