// The server's queue in front of its workers: room for the workers plus the queue's capacity and no
// more, jobs side by side on one core each when there are several workers, and closing runs what waits.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <latch>
#include <thread>

#include "server/TranscriptionQueue.h"

namespace {

using veltran::server::TranscriptionQueue;

void waitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

TEST(TranscriptionQueueTest, RefusesJobsBeyondTheBusyWorkersAndTheQueue) {
  std::latch release(1);
  std::atomic<int> ran = 0;
  TranscriptionQueue queue(1, 1);
  auto job = [&] {
    release.wait();
    ++ran;
  };
  ASSERT_TRUE(queue.tryPush(job));
  waitUntil([&] { return queue.running() == 1; });
  EXPECT_TRUE(queue.tryPush(job));
  EXPECT_EQ(queue.waiting(), 1u);
  EXPECT_FALSE(queue.tryPush(job)) << "the worker is busy and the queue full";
  release.count_down();
  queue.close();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(queue.tryPush(job)) << "a closed queue takes nothing";
}

TEST(TranscriptionQueueTest, SeveralWorkersComputeSideBySideOnOneCoreEach) {
  const int threadsBefore = omp_get_max_threads();
  for (size_t workers : {size_t(1), size_t(2)}) {
    SCOPED_TRACE(workers);
    std::latch together(static_cast<std::ptrdiff_t>(workers));
    std::atomic<int> threads = 0;
    TranscriptionQueue queue(workers, 0);
    for (size_t i = 0; i < workers; ++i)
      ASSERT_TRUE(queue.tryPush([&] {
        together.arrive_and_wait();  // every worker is in a job at once
        threads = omp_get_max_threads();
      }));
    queue.close();
    EXPECT_EQ(threads, workers == 1 ? threadsBefore : 1);
  }
}

}  // namespace
