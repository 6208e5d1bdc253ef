// The thread team: every index runs exactly once, in even shares, whether the workers poll or sleep
// between jobs, while another thread holds the team (the caller then runs its loop alone) and across
// many back-to-back jobs; an exception thrown in any part reaches the caller; the shared team has one
// thread per core the process may run on.
#include <cblas.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine-support/kernels/ThreadTeam.h"

namespace {

// Runs a job over count indices on team and returns how often each index ran.
std::vector<int> visits(quorvane::ThreadTeam& team, size_t count,
                        quorvane::ThreadTeam::Then then = quorvane::ThreadTeam::Then::poll) {
  std::vector<std::atomic<int>> seen(count);
  team.run(count, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
  }, then);
  return std::vector<int>(seen.begin(), seen.end());
}

TEST(ThreadTeamTest, EveryIndexRunsOnceForAnyCountAndTeamSize) {
  for (size_t threads : {1, 2, 3}) {
    quorvane::ThreadTeam team(threads);
    EXPECT_EQ(team.size(), threads);
    for (size_t count : {0, 1, 2, 5, 1000})
      for (auto then : {quorvane::ThreadTeam::Then::sleep, quorvane::ThreadTeam::Then::poll}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " indices");
        EXPECT_EQ(visits(team, count, then), std::vector<int>(count, 1));
      }
  }
}

TEST(ThreadTeamTest, PartsAreEvenSharesOnDifferentThreads) {
  quorvane::ThreadTeam team(2);
  std::vector<std::pair<size_t, size_t>> parts(2);
  std::vector<std::thread::id> runners(2);
  team.run(9, [&](size_t begin, size_t end) {
    const size_t part = begin == 0 ? 0 : 1;
    parts[part] = {begin, end};
    runners[part] = std::this_thread::get_id();
  });
  EXPECT_EQ(parts, (std::vector<std::pair<size_t, size_t>>{{0, 4}, {4, 9}}));
  EXPECT_EQ(runners[0], std::this_thread::get_id());
  EXPECT_NE(runners[1], runners[0]);
}

// Threads that ran a two-part job on team.
std::set<std::thread::id> runners(quorvane::ThreadTeam& team) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  team.run(2, [&](size_t, size_t) {
    std::lock_guard lock(mutex);
    ids.insert(std::this_thread::get_id());
  });
  return ids;
}

TEST(ThreadTeamTest, ATeamFollowingBlasUsesAsManyThreadsAsBlasDoes) {
  const int blasThreads = openblas_get_num_threads();
  quorvane::ThreadTeam following(3, true), independent(2);
  openblas_set_num_threads(1);
  EXPECT_EQ(runners(following), std::set{std::this_thread::get_id()});
  EXPECT_EQ(runners(independent).size(), 2u);
  openblas_set_num_threads(2);
  EXPECT_EQ(runners(following).size(), 2u);
  EXPECT_EQ(visits(following, 1000), std::vector<int>(1000, 1));  // two of three threads still cover all
  openblas_set_num_threads(blasThreads);
}

// Back-to-back jobs from two callers, the workers sleeping after every other one: the job a worker reads
// must always be the one just started (the thread sanitizer build runs this too).
TEST(ThreadTeamTest, ConcurrentCallersEachGetTheirWholeLoop) {
  quorvane::ThreadTeam team(3);
  std::vector<int> failures(2, 0);
  std::vector<std::thread> callers;
  for (size_t caller = 0; caller < 2; ++caller)
    callers.emplace_back([&, caller] {
      for (int job = 0; job < 2000; ++job) {
        auto then = job % 2 ? quorvane::ThreadTeam::Then::sleep : quorvane::ThreadTeam::Then::poll;
        if (visits(team, 7 + caller, then) != std::vector<int>(7 + caller, 1)) ++failures[caller];
      }
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
}

// Thrown by a job's body; deliberately not a std::exception.
struct NotAStandardException {
  size_t begin;
};

TEST(ThreadTeamTest, AnExceptionOfAnyPartReachesTheCallerAndTheTeamGoesOn) {
  quorvane::ThreadTeam team(2);
  struct Case {
    const char* name;
    bool throwsInFirstPart, throwsInSecondPart;
  };
  for (const Case& c : {Case{"worker's part", false, true}, Case{"caller's part", true, false},
                        Case{"both parts", true, true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finishedParts{0};
    try {
      team.run(8, [&](size_t begin, size_t) {
        if ((begin == 0 && c.throwsInFirstPart) || (begin != 0 && c.throwsInSecondPart)) throw NotAStandardException{begin};
        finishedParts.fetch_add(1);
      });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const NotAStandardException& thrown) {
      EXPECT_TRUE(thrown.begin == 0 ? c.throwsInFirstPart : c.throwsInSecondPart);
    }
    // The job is over when the exception arrives: no part is still running.
    EXPECT_EQ(finishedParts.load(), 2 - int(c.throwsInFirstPart) - int(c.throwsInSecondPart));
    EXPECT_EQ(visits(team, 100), std::vector<int>(100, 1));
  }
  EXPECT_THROW(team.run(3, [](size_t, size_t) { throw std::runtime_error("wrong input"); }), std::runtime_error);
}

// A process pinned to one core (taskset) gets a team of one: idle workers poll, so a team sized to the
// whole machine would take the pinned cores from the threads doing the work.
TEST(ThreadTeamTest, TheSharedTeamHasOneThreadPerCoreTheProcessMayUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, in which the shared team is not made yet
  EXPECT_EXIT(
      {
        cpu_set_t cores;
        sched_getaffinity(0, sizeof cores, &cores);
        int first = 0;
        while (!CPU_ISSET(first, &cores)) ++first;
        CPU_ZERO(&cores);
        CPU_SET(first, &cores);
        sched_setaffinity(0, sizeof cores, &cores);
        std::_Exit(static_cast<int>(quorvane::ThreadTeam::shared().size()));
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
