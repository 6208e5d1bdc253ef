#pragma once
// A SerialQueue runs submitted jobs one at a time, in submission order, on a worker thread of its own.
// It is what makes an object "serialised" when work for it arrives from several threads: other threads
// hold the queue weakly and post to it; once the owner closes it, pending and later jobs are dropped.
// Thread-safe: post, sync and close may be called from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvane {

class SerialQueue {
 public:
  SerialQueue();
  // Closes the queue.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues the job; false (job dropped) once the queue is closed. A job's exception is logged.
  bool post(std::function<void()> job);
  // Runs the job on the queue and waits for it; on the worker thread itself it runs at once. An
  // exception from the job reaches the caller. Throws std::runtime_error once the queue is closed.
  void sync(const std::function<void()>& job);
  // Drops pending jobs, waits for the running one and ends the worker. Requires: not called from a job.
  void close();
  bool isCurrent() const { return std::this_thread::get_id() == workerId_; }

 private:
  void work();
  static void runJob(const std::function<void()>& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::thread worker_;
  std::thread::id workerId_;
};

}  // namespace quorvane
