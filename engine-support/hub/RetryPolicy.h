#pragma once
// How the repository client retries a request that failed on the way (a dropped, reset or stalled
// transfer, HTTP 5xx, HTTP 429): how many tries, and the waits between them, which double from try to
// try, up to a cap, each shortened by a random part so that many clients do not come back in step.
// A plain value.

#include <chrono>

namespace quorvane {

struct RetryPolicy {
  int attempts = 5;  // tries of one request, the first included; 1 never tries again
  std::chrono::milliseconds firstDelay = environmentFirstDelay();  // the wait before the second try
  std::chrono::milliseconds maxDelay{30000};

  // $VELTRAN_RETRY_DELAY seconds (a decimal number, 0 or more) when set, else one second.
  static std::chrono::milliseconds environmentFirstDelay();

  // The wait before try `attempt` (2 for the first retry): firstDelay doubled (attempt - 2) times, at most
  // maxDelay, times (1 - jitter / 2). Requires: attempt >= 2, 0 <= jitter <= 1.
  std::chrono::milliseconds delayBefore(int attempt, double jitter) const;
};

}  // namespace quorvane
