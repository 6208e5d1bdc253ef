#include "cli/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace veltran::cli {

namespace {

constexpr char kSignalled = 's';
constexpr char kShutdown = 'q';
int writeEnd = -1;  // the pipe of the one live StopSignals; read by the handler

void onSignal(int) {
  // write() may change errno, and the interrupted code may be about to read its own value.
  int saved = errno;
  char byte = kSignalled;
  [[maybe_unused]] ssize_t written = write(writeEnd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> stop) : stop_(std::move(stop)) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create the signal pipe");
  // Set before the handlers are installed, since they write to it.
  writeEnd = pipe_[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInterrupt_);
  sigaction(SIGTERM, &action, &previousTerminate_);
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  // The handlers are replaced first, while the pipe is still open, so later signals do not write
  // to a closed descriptor.
  sigaction(SIGINT, &previousInterrupt_, nullptr);
  sigaction(SIGTERM, &previousTerminate_, nullptr);
  char byte = kShutdown;
  [[maybe_unused]] ssize_t written = write(pipe_[1], &byte, 1);
  // Also waits for a stop function that is still running.
  watcher_.join();
  writeEnd = -1;
  close(pipe_[0]);
  close(pipe_[1]);
}

void StopSignals::watch() {
  char byte = 0;
  while (true) {
    ssize_t got = read(pipe_[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || byte == kShutdown) return;
    // A second signal while stopping ends the process at once (nothing reads the pipe any more).
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    stop_();
    return;
  }
}

}  // namespace veltran::cli
