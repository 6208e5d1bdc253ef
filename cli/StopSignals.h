#pragma once
// Turns Ctrl+C (SIGINT) and SIGTERM into one call of a stop function on a watcher thread, so that a
// long-running command can end cleanly instead of being killed. The signal handler only writes a byte to
// a pipe; the watcher thread reads it and calls the function; a second signal of either kind then ends
// the process at once. While an object lives it owns the handlers of both signals; destruction restores
// the previous handlers and joins the watcher. One at a time.

#include <csignal>
#include <functional>
#include <thread>

namespace veltran::cli {

class StopSignals {
 public:
  // Installs the handlers. Throws std::runtime_error when the pipe cannot be made.
  explicit StopSignals(std::function<void()> stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch();

  std::function<void()> stop_;
  int pipe_[2] = {-1, -1};
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
  std::thread watcher_;
};

}  // namespace veltran::cli
