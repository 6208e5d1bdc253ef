/*
 * Runs jobs on the real scheduler and event loop, collecting their names in one string that shows
 * which ran, how often and in what order.
 */
#include "app/Scheduler.h"

#include "app/AppTestEnvironment.h"

#include <gtest/gtest.h>

#include <string>

namespace parlavo {
namespace {

TEST(SchedulerTest, RunsLiveJobsOnceAndNeverCancelledOrDroppedOnes) {
  MainThreadScheduler scheduler;
  std::string ran;
  auto cancelled = scheduler.schedule(0.01, [&] { ran += "cancelled "; });
  auto dropped = scheduler.schedule(0.01, [&] { ran += "dropped "; });
  std::unique_ptr<DelayedJob> selfDropping;
  selfDropping = scheduler.schedule(0.02, [&] {
    ran += "self ";
    selfDropping.reset();  // a job may drop its own handle
  });
  auto last = scheduler.schedule(0.05, [&] { ran += "last "; });
  cancelled->cancel();
  dropped.reset();

  double start = scheduler.now();
  ASSERT_TRUE(test::processEventsUntil([&] { return ran.find("last") != std::string::npos; }));
  // The clock is read after scheduling, so the measured wait may fall slightly short of 0.05.
  EXPECT_GE(scheduler.now() - start, 0.04);
  // Gives unwanted or repeated runs time to show up.
  test::processEventsFor(50);
  EXPECT_EQ(ran, "self last ");
}

}  // namespace
}  // namespace parlavo
