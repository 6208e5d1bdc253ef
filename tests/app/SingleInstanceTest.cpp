/*
 * Checks a single-instance guard built on a socket path and a lock. forwardToRunningInstance
 * returns false to the caller that should run and true to one that found another already running.
 * A later start triggers the callback the running instance gave, and that arrives through the
 * event loop, so the tests pump events before counting. Each test works in its own temporary
 * directory.
 */
#include "app/SingleInstance.h"

#include "app/AppTestEnvironment.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <vector>

namespace parlavo {
namespace {

TEST(SingleInstanceTest, ASecondStartRaisesTheFirstAndIsToldToExit) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  QString path = runtime.path() + "/parlavo.socket";
  int raised = 0;
  SingleInstance first(path);
  EXPECT_FALSE(first.forwardToRunningInstance([&] { ++raised; }));
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_EQ(QFile::permissions(path) & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup), 0)
      << "only the user may reach the socket";

  SingleInstance second(path);
  EXPECT_TRUE(second.forwardToRunningInstance([] { ADD_FAILURE() << "the second start raises nothing itself"; }));
  EXPECT_TRUE(test::processEventsUntil([&] { return raised == 1; }));
}

TEST(SingleInstanceTest, ASocketLeftByACrashedProcessIsTakenOver) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  QString path = runtime.path() + "/parlavo.socket";
  // A plain file takes the place of the dead socket: the path exists but nobody listens on it. The
  // first instance must replace it, and the later start proves that the replacement really accepts
  // connections.
  QFile stale(path);
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  int raised = 0;
  SingleInstance instance(path);
  EXPECT_FALSE(instance.forwardToRunningInstance([&] { ++raised; }));
  SingleInstance later(path);
  EXPECT_TRUE(later.forwardToRunningInstance({}));
  EXPECT_TRUE(test::processEventsUntil([&] { return raised == 1; }));
}

// Processes started at the same moment race between looking for the socket and listening on it; the
// lock decides, so exactly one of them runs and every other one is told to exit.
TEST(SingleInstanceTest, SimultaneousStartsLeaveExactlyOneRunning) {
  constexpr int kRounds = 20;
  constexpr int kStarts = 8;
  for (int round = 0; round < kRounds; ++round) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QString path = runtime.path() + "/parlavo.socket";
    std::latch start(kStarts), decided(kStarts);
    // Each thread writes its own int without a lock. A vector<bool> would pack neighbours into
    // shared bytes and make those writes a data race.
    std::vector<int> running(kStarts, 0);
    std::vector<std::unique_ptr<QThread>> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back(QThread::create([&, i] {
        SingleInstance instance(path);
        start.arrive_and_wait();
        running[i] = instance.forwardToRunningInstance({}) ? 0 : 1;
        decided.arrive_and_wait();  // the one that runs keeps its lock and socket until all have decided
      }));
      starts.back()->start();
    }
    int winners = 0;
    for (int i = 0; i < kStarts; ++i) {
      // The result is read only after the thread has ended, which also lets its QThread be
      // destroyed at the end of the round.
      starts[i]->wait();
      winners += running[i];
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

TEST(SingleInstanceTest, TheLockIsReleasedWhenTheRunningInstanceEnds) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  const QString path = runtime.path() + "/parlavo.socket";
  {
    // The inner scope destroys the first instance before the next one asks, within the same
    // process, so only its destructor can have freed the path.
    SingleInstance first(path);
    ASSERT_FALSE(first.forwardToRunningInstance({}));
    EXPECT_TRUE(QFile::exists(first.lockPath()));
  }
  SingleInstance next(path);
  EXPECT_FALSE(next.forwardToRunningInstance({}));
}

}  // namespace
}  // namespace parlavo
