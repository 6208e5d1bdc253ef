// SerialWorker: jobs posted from several threads run one at a time in posting order on the worker's own
// thread; destruction stops the running job through its token and drops the jobs still waiting.
#include "app/SerialWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

using parlavo::SerialWorker;

namespace {

// Four threads post 200 jobs each. The order between threads is left open; only each thread's own
// sequence is checked.
TEST(SerialWorkerTest, JobsFromManyThreadsRunOneAtATimeInEachPostersOrder) {
  constexpr int kPosters = 4, kJobsEach = 200;
  std::vector<std::pair<int, int>> ran;  // (poster, job); written by the worker only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread::id workerThread;
  bool oneThread = true;
  std::promise<void> allDone;
  {
    SerialWorker worker;
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster)
      posters.emplace_back([&, poster] {
        for (int job = 0; job < kJobsEach; ++job)
          worker.post([&, poster, job](std::stop_token) {
            // fetch_add returns the earlier count, so anything but 0 means another job was inside
            // at the same moment.
            if (running.fetch_add(1) != 0) overlapped = true;
            if (ran.empty()) workerThread = std::this_thread::get_id();
            oneThread = oneThread && workerThread == std::this_thread::get_id();
            ran.emplace_back(poster, job);
            running.fetch_sub(1);
            // The 800th job, 4 times 200, fulfils the promise, and it does so exactly once.
            if (ran.size() == size_t(kPosters * kJobsEach)) allDone.set_value();
          });
      });
    for (auto& poster : posters) poster.join();
    // Needed before the scope ends, because destroying the worker would drop the jobs still
    // waiting.
    allDone.get_future().wait();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(oneThread);
  EXPECT_NE(workerThread, std::this_thread::get_id());
  std::map<int, int> next;
  // A missing map entry starts at 0, so each poster's jobs must read 0, 1, 2 and so on, without
  // gaps or repeats.
  for (const auto& [poster, job] : ran) EXPECT_EQ(job, next[poster]++) << "poster " << poster;
  for (int poster = 0; poster < kPosters; ++poster) EXPECT_EQ(next[poster], kJobsEach);
}

TEST(SerialWorkerTest, DestructionStopsTheRunningJobAndDropsTheWaitingOnes) {
  std::promise<void> started;
  std::atomic<bool> sawStop{false}, waitingJobRan{false};
  {
    SerialWorker worker;
    worker.post([&](std::stop_token stop) {
      started.set_value();
      while (!stop.stop_requested()) std::this_thread::yield();
      sawStop = true;
    });
    worker.post([&](std::stop_token) { waitingJobRan = true; });
    // Ensures that the first job is running; destroyed earlier, the worker could drop it unstarted
    // and sawStop would stay false.
    started.get_future().wait();
  }
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(waitingJobRan);
}

}  // namespace
