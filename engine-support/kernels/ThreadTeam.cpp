#include "engine-support/kernels/ThreadTeam.h"

#include <cblas.h>
#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvane {
namespace {

// How long an idle worker keeps polling for the next job before it sleeps: longer than the gap between
// the products of a decoder step and between steps (the decoding loop's filters, sampling and cache
// update take 0.2 to 0.4 ms there; a worker asleep by then has to be woken for every step, which on a
// busy machine may wait for the scheduler), and still shorter than a scheduler tick (4 ms at 250 Hz).
constexpr auto kWorkerSpin = std::chrono::microseconds(1000);
constexpr auto kCallerSpin = std::chrono::microseconds(50);
constexpr int kPausesPerClockRead = 64;

// Polls until `value` differs from `old` or `limit` passes; returns whether it changed.
bool spinWhileEqual(const std::atomic<uint32_t>& value, uint32_t old, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (value.load(std::memory_order_acquire) != old) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// Sleeps while `word` holds `expected` (the kernel checks it atomically with going to sleep). Used with
// a count of sleepers so that starting a job costs no system call while the workers are still polling.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// The cores this process may run on (taskset, cgroup cpusets), which hardware_concurrency() ignores: a
// team with more threads than cores has its parts wait for one another's time slices.
size_t usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&cores)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

ThreadTeam& ThreadTeam::shared() {
  // Sized to the cores rather than to OpenBLAS's count of the moment, which setComputeThreads may raise.
  static ThreadTeam team(usableCores(), true);
  return team;
}

ThreadTeam::ThreadTeam(size_t threads, bool followsBlasThreads) : followsBlasThreads_(followsBlasThreads) {
  for (size_t part = 1; part < std::max<size_t>(threads, 1); ++part) workers_.emplace_back([this, part] { work(part); });
}

ThreadTeam::~ThreadTeam() {
  stopping_.store(true);
  startJob();
  for (auto& worker : workers_) worker.join();
}

// An exception must not leave a worker thread (it would end the process) nor the caller's part before
// the workers are done with the caller's body, so every part's exception is kept for the caller.
void ThreadTeam::runPart(size_t part) {
  if (part >= parts_) return;
  const size_t begin = count_ * part / parts_, end = count_ * (part + 1) / parts_;
  if (begin >= end) return;
  try {
    task_(context_, begin, end);
  } catch (...) {
    std::lock_guard lock(failureMutex_);
    if (!failure_) failure_ = std::current_exception();
  }
}

void ThreadTeam::dispatch(size_t count, Task task, void* context, Then then) {
  const size_t parts = followsBlasThreads_ ? std::min(size(), static_cast<size_t>(std::max(1, openblas_get_num_threads())))
                                           : size();
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock || parts < 2 || count < 2) {
    task(context, 0, count);
    return;
  }
  parts_ = parts;
  task_ = task;
  context_ = context;
  count_ = count;
  then_ = then;
  pending_.store(static_cast<uint32_t>(workers_.size()), std::memory_order_relaxed);
  startJob();
  runPart(0);
  // The workers are busy with their parts, so the caller polls; it yields once polling has taken long
  // (a worker was descheduled).
  for (uint32_t left; (left = pending_.load(std::memory_order_acquire)) != 0;)
    if (!spinWhileEqual(pending_, left, kCallerSpin)) std::this_thread::yield();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

// Raises the generation, then wakes the workers if any went to sleep. Both this and a worker's going to
// sleep are sequentially consistent, so either the worker sees the new generation or we see it asleep.
void ThreadTeam::startJob() {
  generation_.fetch_add(1);
  if (sleepers_.load() != 0) futexWakeAll(generation_);
}

void ThreadTeam::work(size_t part) {
  uint32_t seen = 0;  // the generation at construction: a job may start before this thread first runs
  Then then = Then::poll;
  for (;;) {
    if (then == Then::sleep || !spinWhileEqual(generation_, seen, kWorkerSpin)) {
      sleepers_.fetch_add(1);
      if (generation_.load() == seen) futexWait(generation_, seen);
      sleepers_.fetch_sub(1);
    }
    const uint32_t now = generation_.load(std::memory_order_acquire);
    if (now == seen) continue;  // a spurious wake
    seen = now;
    if (stopping_.load(std::memory_order_acquire)) return;
    runPart(part);
    then = then_;  // read before releasing the caller, who may then start the next job
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace quorvane
