/*
 * Checks that ComputePool::runAll blocks until a whole batch has ended, keeps to the worker count,
 * gives its jobs single-threaded math and rethrows a job's exception.
 */
#include "engine/pipeline/ComputePool.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

extern "C" int openblas_get_num_threads(void);

namespace veltran {
namespace {

TEST(ComputePoolTest, RunsEveryJobOnSingleThreadedMathAtMostWorkerCountAtOnce) {
  ComputePool pool(2);
  std::atomic<int> running = 0, mostAtOnce = 0, ran = 0, blasThreads = 0, ompThreads = 0;
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back([&] {
      const int now = ++running;
      int seen = mostAtOnce.load();
      // A failed exchange reloads seen, so a larger maximum stored by another job is not
      // overwritten.
      while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
      }
      blasThreads = std::max(blasThreads.load(), openblas_get_num_threads());
      ompThreads = std::max(ompThreads.load(), omp_get_max_threads());
      // A nested batch runs on this worker instead of waiting for the busy pool.
      pool.runAll({[&] { ++ran; }, [&] { ++ran; }});
      ++ran;
      --running;
    });
  }
  const int blasBefore = openblas_get_num_threads();
  pool.runAll(std::move(jobs));
  // Six jobs each add one for themselves and two for their nested batch: 6 * 3 = 18.
  EXPECT_EQ(ran, 18);
  EXPECT_LE(mostAtOnce, 2);
  EXPECT_EQ(blasThreads, 1);
  EXPECT_EQ(ompThreads, 1);
  EXPECT_EQ(openblas_get_num_threads(), blasBefore);
}

TEST(ComputePoolTest, AFailingJobIsRethrownAfterTheOthersEnded) {
  ComputePool pool(2);
  std::atomic<int> ran = 0;
  std::vector<std::function<void()>> jobs(5, [&] { ++ran; });
  jobs[1] = [] { throw std::runtime_error("job failed"); };
  EXPECT_THROW(pool.runAll(std::move(jobs)), std::runtime_error);
  // The count is read right after the throw, so the four other jobs must have ended by then.
  EXPECT_EQ(ran, 4);
}

}  // namespace
}  // namespace veltran
