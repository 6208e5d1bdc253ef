/*
 * Pins the arithmetic of the waits between attempts and the reading of the first wait from the
 * environment. Attempts count from 2, the first one preceded by a wait.
 */
#include "engine-support/hub/RetryPolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>

using quorvane::RetryPolicy;
using std::chrono::milliseconds;

namespace {

TEST(RetryPolicyTest, WaitsDoubleUpToTheCapAndJitterShortensThemByUpToHalf) {
  RetryPolicy policy;
  policy.firstDelay = milliseconds(1000);
  policy.maxDelay = milliseconds(5000);
  const struct {
    int attempt;
    double jitter;
    milliseconds wait;
  } cases[] = {
      {2, 0.0, milliseconds(1000)}, {3, 0.0, milliseconds(2000)}, {4, 0.0, milliseconds(4000)},
      {5, 0.0, milliseconds(5000)}, {40, 0.0, milliseconds(5000)}, {2, 1.0, milliseconds(500)},
      {4, 0.5, milliseconds(3000)}, {9, 1.0, milliseconds(2500)},
  };
  // The cap applies before jitter, which removes up to half: attempt 4 at 0.5 gives 4000 × 0.75 =
  // 3000, and attempt 9 at 1.0 gives 5000 / 2 = 2500.
  for (const auto& c : cases) EXPECT_EQ(policy.delayBefore(c.attempt, c.jitter), c.wait) << c.attempt << " " << c.jitter;
}

TEST(RetryPolicyTest, TheFirstWaitComesFromTheEnvironmentWhenItIsANumber) {
  const struct {
    const char* value;  // null: unset
    milliseconds delay;
  } cases[] = {{nullptr, milliseconds(1000)}, {"0.25", milliseconds(250)}, {"0", milliseconds(0)},
               {"-1", milliseconds(1000)},    {"soon", milliseconds(1000)}, {"2s", milliseconds(1000)}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("VELTRAN_RETRY_DELAY", c.value, 1);
    else ::unsetenv("VELTRAN_RETRY_DELAY");
    // Each policy is built after the variable changes, because construction reads it, in seconds.
    EXPECT_EQ(RetryPolicy{}.firstDelay, c.delay) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VELTRAN_RETRY_DELAY");
}

}  // namespace
