#pragma once
// Blocking engine work (downloads, model loading, audio decoding, language detection) run so that
// Python stays responsive: the work runs on a thread of its own while the calling thread waits without
// the GIL, waking every 50 ms to run Python's signal handlers and an optional tick (a progress bar).
// When a handler raises (KeyboardInterrupt from Ctrl+C), the work is asked to stop, waited for, and
// the Python exception propagates; otherwise the work's result or exception comes back. The work must
// not touch Python objects.

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "engine-support/kernels/ComputeThreads.h"

namespace veltran::python {

inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Waits until `ready(timeout)` says so, without the GIL between checks; runs `tick` and the signal
// handlers after every interval that ends unready, and `tick` once more at the end. When a handler raises, requests `worker` to stop,
// joins it and throws pybind11::error_already_set; likewise when `tick` throws. Requires: the GIL is held.
void waitWatchingSignals(const std::function<bool(std::chrono::milliseconds)>& ready, std::jthread& worker,
                         const std::function<void()>& tick);

// Runs work(stop) as the header says and answers its result. Requires: the GIL is held.
template <typename Result>
Result runInterruptibly(const std::function<Result(std::stop_token)>& work, const std::function<void()>& tick = {}) {
  std::promise<Result> promise;
  std::future<Result> future = promise.get_future();
  std::jthread worker([&](std::stop_token stop) {
    quorvane::adoptComputeThreads();
    try {
      promise.set_value(work(stop));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  waitWatchingSignals(
      [&](std::chrono::milliseconds timeout) { return future.wait_for(timeout) == std::future_status::ready; },
      worker, tick);
  return future.get();
}

}  // namespace veltran::python
