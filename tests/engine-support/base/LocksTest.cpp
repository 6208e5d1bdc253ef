/*
 * Checks the small thread-safety helpers: a lock that runs a body while held, a locked value that
 * can be copied and serialised, a map of stop flags keyed by id, and the random ids themselves.
 * The cases run on one thread and look at results and lock release, not at contention.
 */
#include "engine-support/base/Locks.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

using namespace quorvane;

TEST(UnfairLockTest, ReleasesTheLockWhenTheBodyThrows) {
  UnfairLock lock;
  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(lock.withLock([] { return 7; }), 7);  // would deadlock if the lock stayed held
}

TEST(PropertyLockTest, CopiesShareTheLockButNotTheValue) {
  PropertyLock<std::string> original(std::string("a"));
  PropertyLock<std::string> copy = original;
  copy.set("b");
  EXPECT_EQ(original.get(), "a");
  EXPECT_EQ(copy.get(), "b");
  // Both objects point at the same lock, so work on either one excludes work on the other, even
  // though their values have gone separate ways.
  EXPECT_EQ(original.lock(), copy.lock());
}

TEST(PropertyLockTest, SerialisesAsItsValueAlone) {
  PropertyLock<std::vector<int>> values(std::vector<int>{1, 2});
  nlohmann::json json = values;
  EXPECT_EQ(json.dump(), "[1,2]");
  auto decoded = json.get<PropertyLock<std::vector<int>>>();
  EXPECT_EQ(decoded.get(), (std::vector<int>{1, 2}));
}

TEST(EarlyStopActorTest, SetGetRemove) {
  EarlyStopActor actor;
  UUID known, unknown;
  // An unknown id reads as false, just like a stored false. The return value of remove is what
  // tells them apart: nullopt against false.
  EXPECT_FALSE(actor.get(unknown));
  EXPECT_EQ(actor.remove(unknown), std::nullopt);
  actor.set(true, known);
  EXPECT_TRUE(actor.get(known));
  actor.set(false, known);
  EXPECT_FALSE(actor.get(known));
  EXPECT_EQ(actor.remove(known), false);
  EXPECT_EQ(actor.remove(known), std::nullopt);
}

TEST(UUIDTest, RandomVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = UUID().uuidString();
    ASSERT_EQ(text.size(), 36u);
    // In the 36-character form, index 14 holds the version digit and index 19 the variant digit,
    // whose top bits 10 leave 8, 9, A or B.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}
