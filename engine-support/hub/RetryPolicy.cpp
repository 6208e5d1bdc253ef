/*
 * Turns an environment setting and a try number into a wait in milliseconds.
 */
#include "engine-support/hub/RetryPolicy.h"

#include <algorithm>
#include <cstdlib>

namespace quorvane {

std::chrono::milliseconds RetryPolicy::environmentFirstDelay() {
  constexpr std::chrono::milliseconds kStandard{1000};
  const char* text = std::getenv("VELTRAN_RETRY_DELAY");
  if (!text || !*text) return kStandard;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // Written as a negation so that NaN, too, falls back to one second.
  if (*end != '\0' || !(seconds >= 0) || seconds > 3600) return kStandard;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::chrono::milliseconds RetryPolicy::delayBefore(int attempt, double jitter) const {
  auto delay = firstDelay;
  // Stopping at the cap keeps a large attempt from overflowing: from 1000 ms with a 30000 ms cap,
  // try 7 reaches 32000, then is cut to 30000.
  for (int doubling = 2; doubling < attempt && delay < maxDelay; ++doubling) delay *= 2;
  delay = std::min(delay, maxDelay);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * (1.0 - jitter / 2)));
}

}  // namespace quorvane
