/*
 * Runs two instances in one process on a socket in a temporary folder. The first to ask gets false
 * and becomes the running one; a later one gets true, and its request reaches the first one's
 * callback through the event loop.
 */
#include "app/SingleInstance.h"

#include "app/AppTestEnvironment.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
  // An ordinary file stands in for the dead socket: nothing answers there, so the instance must
  // replace it.
  QFile stale(path);
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  int raised = 0;
  SingleInstance instance(path);
  EXPECT_FALSE(instance.forwardToRunningInstance([&] { ++raised; }));
  SingleInstance later(path);
  // Being forwarded proves that the first instance really listens on the path it took over.
  EXPECT_TRUE(later.forwardToRunningInstance({}));
  EXPECT_TRUE(test::processEventsUntil([&] { return raised == 1; }));
}

}  // namespace
}  // namespace parlavo
