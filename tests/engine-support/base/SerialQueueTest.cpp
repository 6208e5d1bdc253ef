#include "engine-support/base/SerialQueue.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

TEST(SerialQueueTest, JobsRunInOrderOnOneOtherThread) {
  SerialQueue queue;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i)
    queue.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  queue.sync([] {});  // queued after the others, so they have all run

  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueueTest, SyncRelaysFailuresAndRunsInlineOnTheQueue) {
  SerialQueue queue;
  EXPECT_THROW(queue.sync([] { throw std::invalid_argument("bad"); }), std::invalid_argument);

  // A job that syncs again would wait for itself if the inner call were queued.
  bool inner = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    queue.sync([&] { inner = true; });
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, CloseDropsPendingAndLaterJobs) {
  SerialQueue queue;
  std::promise<void> running;
  // The first job runs until the queue is closed, so the second is still pending at that moment.
  queue.post([&] {
    running.set_value();
    while (queue.post([] {})) std::this_thread::yield();
  });
  bool pendingRan = false;
  queue.post([&] { pendingRan = true; });
  running.get_future().wait();

  queue.close();
  EXPECT_FALSE(pendingRan);
  EXPECT_FALSE(queue.post([&] { pendingRan = true; }));
  EXPECT_THROW(queue.sync([] {}), std::runtime_error);
  EXPECT_FALSE(pendingRan);
}

}  // namespace
}  // namespace quorvane
