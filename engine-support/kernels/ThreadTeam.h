#pragma once
// ThreadTeam: a fixed set of worker threads that, with the calling thread, splits one loop over [0, count)
// into one contiguous part per thread: for the many small products of a decoder step, where starting an
// OpenMP team or waking sleeping threads costs as much as the product. After a job the workers poll
// briefly for the next one (unless the job says that BLAS products follow, which need the cores), then
// sleep. The team owns its threads. One job runs at a time;
// a caller that finds the team busy (another thread's job) runs its whole loop itself.

#include <atomic>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvane {

class ThreadTeam {
 public:
  // The process's team: one thread per core it may run on (its affinity), of which each job uses as
  // many as OpenBLAS currently does (OPENBLAS_NUM_THREADS / OMP_NUM_THREADS, else one per core), so the
  // runtime's own loops and its BLAS products keep one thread budget. While OpenBLAS is held to one
  // thread (transcriptions running side by side on their own threads), its callers run their loops alone.
  static ThreadTeam& shared();

  // A team of `threads` threads, the caller's included. With followsBlasThreads a job uses at most
  // openblas_get_num_threads() of them.
  explicit ThreadTeam(size_t threads, bool followsBlasThreads = false);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  size_t size() const { return workers_.size() + 1; }

  enum class Then { poll, sleep };  // what the workers do after this job

  // Calls body(begin, end) for the parts of [0, count), the calling thread taking the first; returns when
  // all are done. An exception thrown by the body in any part (on any thread) is rethrown here once every
  // part has finished; when several parts throw, one of them. Requires: body does not start a job on this
  // team.
  template <typename Body>
  void run(size_t count, Body&& body, Then then = Then::poll) {
    using Callable = std::remove_reference_t<Body>;
    dispatch(count, [](void* context, size_t begin, size_t end) { (*static_cast<Callable*>(context))(begin, end); },
             const_cast<void*>(static_cast<const void*>(&body)), then);
  }

 private:
  using Task = void (*)(void* context, size_t begin, size_t end);

  void dispatch(size_t count, Task task, void* context, Then then);
  void startJob();
  void runPart(size_t part);
  void work(size_t part);

  std::vector<std::thread> workers_;
  const bool followsBlasThreads_;
  std::mutex busy_;
  Task task_ = nullptr;  // the job; written before generation_ is raised, read after it is seen
  void* context_ = nullptr;
  size_t count_ = 0;
  size_t parts_ = 0;
  Then then_ = Then::poll;
  std::mutex failureMutex_;
  std::exception_ptr failure_;  // the first exception of the current job's parts
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> pending_{0};   // workers still on the current job
  std::atomic<uint32_t> sleepers_{0};  // workers asleep on generation_
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvane
