/*
 * Shares a fixed set of worker threads among callers of runAll. Each call wraps its jobs so that
 * they report to a common Run record, queues them and sleeps until the record's count reaches
 * zero. Separately, a counted hold on OpenBLAS's thread setting is shared by these calls and by
 * SingleThreadedCompute, so overlapping holders restore it only once.
 */
#include "engine/pipeline/ComputePool.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace veltran {

namespace {

thread_local bool isPoolWorker = false;

// OpenBLAS's thread count is process-wide: it is held at one while at least one holder needs it, then
// restored to the earlier setting.
std::mutex blasMutex;
int blasHolders = 0;
int savedBlasThreads = 1;

void holdBlasToOneThread() {
  std::lock_guard lock(blasMutex);
  // Only the first holder saves the setting; a second one would read back the 1 set here and lose
  // the real value.
  if (blasHolders++ == 0) {
    savedBlasThreads = openblas_get_num_threads();
    openblas_set_num_threads(1);
  }
}

void releaseBlas() {
  std::lock_guard lock(blasMutex);
  if (--blasHolders == 0) openblas_set_num_threads(savedBlasThreads);
}

class SingleThreadedBlas {
 public:
  SingleThreadedBlas() { holdBlasToOneThread(); }
  ~SingleThreadedBlas() { releaseBlas(); }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

}  // namespace

// The jobs of one runAll call still to end, and the first failure among them.
struct ComputePool::Run {
  std::mutex mutex;
  std::condition_variable done;
  size_t remaining = 0;
  std::exception_ptr failure;

  void finish(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    if (error && !failure) failure = error;
    if (--remaining == 0) done.notify_all();
  }
};

ComputePool& ComputePool::shared() {
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one worker.
  static ComputePool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

ComputePool::ComputePool(size_t workerCount) {
  workers_.reserve(workerCount);
  for (size_t i = 0; i < workerCount; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ComputePool::workerLoop() {
  isPoolWorker = true;
  // The OpenMP setting belongs to the calling thread, so each worker has to set it for itself.
  omp_set_num_threads(1);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tests the queue and not stopping_, so jobs already queued still run before the workers
      // end.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void ComputePool::runAll(std::vector<std::function<void()>> jobs) {
  if (jobs.size() <= 1 || workers_.size() <= 1 || isPoolWorker) {
    for (auto& job : jobs) job();
    return;
  }
  SingleThreadedBlas singleThreadedBlas;
  auto run = std::make_shared<Run>();
  run->remaining = jobs.size();
  {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs) {
      // Catching here keeps a job's exception from leaving the worker thread, which would
      // terminate the process, and makes sure finish counts the job.
      queue_.push_back([run, job = std::move(job)] {
        std::exception_ptr error;
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        run->finish(error);
      });
    }
  }
  wake_.notify_all();
  std::unique_lock lock(run->mutex);
  run->done.wait(lock, [&] { return run->remaining == 0; });
  if (run->failure) std::rethrow_exception(run->failure);
}

SingleThreadedCompute::SingleThreadedCompute() : savedOpenMPThreads_(omp_get_max_threads()) {
  omp_set_num_threads(1);
  holdBlasToOneThread();
}

SingleThreadedCompute::~SingleThreadedCompute() {
  // Undoes the constructor's steps in reverse order.
  releaseBlas();
  omp_set_num_threads(savedOpenMPThreads_);
}

}  // namespace veltran
