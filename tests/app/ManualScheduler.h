#pragma once
// A Scheduler whose clock moves only when a test advances it; due jobs run in time order, then in the
// order they were scheduled.

#include "app/Scheduler.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace parlavo::test {

class ManualScheduler final : public Scheduler {
 public:
  double now() const override { return now_; }

  std::unique_ptr<DelayedJob> schedule(double seconds, std::function<void()> job) override {
    auto cancelled = std::make_shared<bool>(false);
    jobs_.push_back({now_ + seconds, nextSequence_++, std::move(job), cancelled});
    return std::make_unique<Handle>(cancelled);
  }

  // Moves the clock forward by `seconds`, running every job that falls due on the way.
  void advance(double seconds) {
    const double end = now_ + seconds + 1e-9;
    for (;;) {
      std::erase_if(jobs_, [](const Job& job) { return *job.cancelled; });
      auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
      if (next == jobs_.end() || next->due > end) break;
      Job job = std::move(*next);
      jobs_.erase(next);
      now_ = std::max(now_, job.due);
      job.run();
    }
    now_ = std::max(now_, end - 1e-9);
  }

  std::size_t pendingJobs() const {
    return std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return !*job.cancelled; });
  }

 private:
  struct Job {
    double due;
    std::uint64_t sequence;
    std::function<void()> run;
    std::shared_ptr<bool> cancelled;
  };
  class Handle final : public DelayedJob {
   public:
    explicit Handle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    ~Handle() override { cancel(); }
    void cancel() override { *cancelled_ = true; }

   private:
    std::shared_ptr<bool> cancelled_;
  };

  double now_ = 1000;
  std::uint64_t nextSequence_ = 0;
  std::vector<Job> jobs_;
};

}  // namespace parlavo::test
