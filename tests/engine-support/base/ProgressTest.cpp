/*
 * Checks how a progress tree adds up. A parent gives each child a share of its own units; the
 * fraction counts a child's partial work, while the completed count takes in the share only once
 * the child is done. The last test updates the children from several threads while the main thread
 * reads the parent.
 */
#include "engine-support/base/Progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quorvane;

TEST(ProgressTest, ParentCountsChildrenByTheirPendingUnits) {
  Progress parent(4);
  auto first = std::make_shared<Progress>(10);
  auto second = std::make_shared<Progress>(100);
  parent.addChild(first, 1);
  parent.addChild(second, 2);
  parent.setCompletedUnitCount(1);
  first->setCompletedUnitCount(5);
  // One unit of the parent's own plus half of the first child's single unit gives 1.5 of 4, or
  // 0.375.
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), (1 + 0.5) / 4);
  // The first child is at 5 of 10, so its unit is not counted yet.
  EXPECT_EQ(parent.completedUnitCount(), 1);

  first->setCompletedUnitCount(10);
  second->setCompletedUnitCount(50);
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), (1 + 1 + 1.0) / 4);
  // The first child's unit now counts, but the second child's two units stay out until it reaches
  // 100.
  EXPECT_EQ(parent.completedUnitCount(), 2);
  EXPECT_FALSE(parent.isFinished());

  second->setCompletedUnitCount(100);
  EXPECT_TRUE(parent.isFinished());
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 1.0);
  EXPECT_EQ(parent.description(), "Progress(4 of 4, fractionCompleted: 1.00)");
}

TEST(ProgressTest, EmptyProgressIsNotFinishedAndFractionStaysInRange) {
  Progress empty;
  EXPECT_FALSE(empty.isFinished());
  EXPECT_DOUBLE_EQ(empty.fractionCompleted(), 0.0);
  Progress over(2);
  over.setCompletedUnitCount(5);
  // The count may exceed the total, 5 of 2 here, but the fraction is held at 1.0.
  EXPECT_DOUBLE_EQ(over.fractionCompleted(), 1.0);
}

TEST(ProgressTest, ConcurrentUpdatesAndReadsAddUp) {
  auto parent = std::make_shared<Progress>(4);
  std::vector<std::shared_ptr<Progress>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_shared<Progress>(1000));
    parent->addChild(children.back(), 1);
  }
  std::vector<std::thread> workers;
  for (auto& child : children)
    workers.emplace_back([child] {
      for (int unit = 0; unit < 1000; ++unit) child->addCompletedUnitCount(1);
    });
  double last = 0;
  // The loop ends once all 4000 single steps have arrived, so a lost update would show up as a
  // hang here. Each reading must be at least as large as the one before.
  while (!parent->isFinished()) {
    double now = parent->fractionCompleted();
    EXPECT_GE(now, last);
    last = now;
  }
  for (auto& worker : workers) worker.join();
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
}
