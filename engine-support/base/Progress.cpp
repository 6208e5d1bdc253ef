/*
 * Computes progress over a tree on demand: nothing is pushed upwards, and a parent asks its
 * children each time it is read. Each node guards its own counts with its own mutex, held while it
 * queries the children. A progress must therefore never be added beneath itself.
 */
#include "engine-support/base/Progress.h"

#include <algorithm>
#include <cstdio>

namespace quorvane {

int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(int64_t count) {
  std::lock_guard lock(mutex_);
  total_ = count;
}

int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_ + finishedChildUnits();
}

void Progress::setCompletedUnitCount(int64_t count) {
  std::lock_guard lock(mutex_);
  completed_ = count;
}

void Progress::addCompletedUnitCount(int64_t count) {
  std::lock_guard lock(mutex_);
  completed_ += count;
}

void Progress::addChild(std::shared_ptr<Progress> child, int64_t pendingUnitCount) {
  std::lock_guard lock(mutex_);
  children_.emplace_back(std::move(child), pendingUnitCount);
}

// Locks are always taken parent first, then child, so nested progress trees cannot deadlock.
int64_t Progress::finishedChildUnits() const {
  int64_t units = 0;
  for (const auto& [child, pending] : children_)
    if (child->isFinished()) units += pending;
  return units;
}

double Progress::fractionCompleted() const {
  std::lock_guard lock(mutex_);
  // Without a positive total the fraction is 0, whatever has been completed.
  if (total_ <= 0) return 0.0;
  double units = static_cast<double>(completed_);
  // With a total of 10, 2 own units and a half-done child worth 4, this gives (2 + 2) / 10 = 0.4,
  // while completedUnitCount still reports 2.
  for (const auto& [child, pending] : children_)
    units +=
        child->isFinished() ? static_cast<double>(pending) : child->fractionCompleted() * static_cast<double>(pending);
  return std::clamp(units / static_cast<double>(total_), 0.0, 1.0);
}

bool Progress::isFinished() const {
  std::lock_guard lock(mutex_);
  return total_ > 0 && completed_ + finishedChildUnits() >= total_;
}

std::string Progress::description() const {
  // Each accessor takes the non-recursive mutex itself, so it must not be held here. The three
  // figures may come from different moments if another thread updates in between.
  int64_t total = totalUnitCount();
  int64_t completed = completedUnitCount();
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%.2f", fractionCompleted());
  return "Progress(" + std::to_string(completed) + " of " + std::to_string(total) + ", fractionCompleted: " + fraction +
         ")";
}

}  // namespace quorvane
