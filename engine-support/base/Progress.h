#pragma once
// A Progress counts units of work for one task and the tasks under it. A parent's fraction completed
// includes its children's, each weighted by the pending unit count it was added with; a finished child
// counts fully. Parents hold their children (shared); children know nothing of their parents.
// Thread-safe: counts may be updated and read from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

class Progress {
 public:
  explicit Progress(int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  int64_t totalUnitCount() const;
  void setTotalUnitCount(int64_t count);
  // Own completed units plus the pending units of every finished child.
  int64_t completedUnitCount() const;
  void setCompletedUnitCount(int64_t count);
  void addCompletedUnitCount(int64_t count);

  // Makes `child` stand for `pendingUnitCount` of this progress' units.
  void addChild(std::shared_ptr<Progress> child, int64_t pendingUnitCount);

  // Between 0 and 1; 0 while the total is 0 and nothing is completed.
  double fractionCompleted() const;
  // True once the total is positive and reached.
  bool isFinished() const;

  // "Progress(<completed> of <total>, fractionCompleted: <fraction>)".
  std::string description() const;

 private:
  int64_t finishedChildUnits() const;  // Requires: mutex_ held.

  mutable std::mutex mutex_;
  int64_t total_;
  int64_t completed_ = 0;
  std::vector<std::pair<std::shared_ptr<Progress>, int64_t>> children_;
};

inline std::ostream& operator<<(std::ostream& out, const Progress& progress) { return out << progress.description(); }

}  // namespace quorvane
