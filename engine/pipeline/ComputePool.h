#pragma once
// ComputePool runs the concurrent children of batch transcriptions on one process-wide set of worker
// threads, one per core. Running many transcriptions at once must not multiply threads: a batch of 16
// would otherwise start 16 threads, each with its own team of OpenMP and OpenBLAS threads, on a machine
// with two cores. Pool workers therefore compute with single-threaded OpenMP regions, and OpenBLAS is
// held to one thread while several jobs run side by side (its earlier setting comes back when the last
// such run ends); the parallelism comes from the jobs themselves.
// Thread-safe: any thread may call runAll; the pool lives until the process ends.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltran {

class ComputePool {
 public:
  // The process-wide pool with one worker per hardware thread.
  static ComputePool& shared();

  // Requires: workerCount >= 1.
  explicit ComputePool(size_t workerCount);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  size_t workerCount() const { return workers_.size(); }

  // Runs every job, at most workerCount() at once, and returns when all have ended; the first exception
  // a job throws is rethrown then. A single job, a one-worker pool, and calls made from a pool worker
  // (nested batches, which would otherwise wait on themselves) run the jobs one after another on the
  // calling thread.
  void runAll(std::vector<std::function<void()>> jobs);

 private:
  struct Run;
  void workerLoop();

  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// While it lives, the calling thread computes on one core, as a pool worker does: OpenMP regions it
// starts run on one thread, and OpenBLAS is held to one thread process-wide (its earlier setting comes
// back when the last holder ends). For callers that run transcriptions side by side on threads of their
// own. Create and destroy it on the same thread.
class SingleThreadedCompute {
 public:
  SingleThreadedCompute();
  ~SingleThreadedCompute();
  SingleThreadedCompute(const SingleThreadedCompute&) = delete;
  SingleThreadedCompute& operator=(const SingleThreadedCompute&) = delete;

 private:
  int savedOpenMPThreads_;
};

}  // namespace veltran
