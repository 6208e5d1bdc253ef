#pragma once
// Progress counts units of work (samples, for a transcription) done out of a total, for a caller to
// watch while the work runs. Thread-safe: counts may be read and written from any thread.

#include <atomic>
#include <cstdint>

namespace veltran {

class Progress {
 public:
  int64_t totalUnitCount() const { return total_.load(std::memory_order_relaxed); }
  void setTotalUnitCount(int64_t count) { total_.store(count, std::memory_order_relaxed); }
  int64_t completedUnitCount() const { return completed_.load(std::memory_order_relaxed); }
  void setCompletedUnitCount(int64_t count) { completed_.store(count, std::memory_order_relaxed); }
  // completed / total; 0 while the total is not positive.
  double fractionCompleted() const {
    int64_t total = totalUnitCount();
    return total > 0 ? static_cast<double>(completedUnitCount()) / static_cast<double>(total) : 0.0;
  }

 private:
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> completed_{0};
};

}  // namespace veltran
