#pragma once
// WestonServer runs a private headless weston for the life of the object: a compositor with none of the
// protocols Parlavo prefers (no data-control, no virtual keyboard, no layer shell) and no seat, for the
// tests of what the app falls back to. Not thread-safe.

#include "support/TestProcess.h"

#include <string>
#include <sys/types.h>

namespace parlavo::test {

class WestonServer {
 public:
  WestonServer();
  ~WestonServer();
  WestonServer(const WestonServer&) = delete;
  WestonServer& operator=(const WestonServer&) = delete;

  bool running() const { return !socket_.empty(); }
  const std::string& failure() const { return failure_; }
  // The value for WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }

 private:
  testsupport::TemporaryFolder folder_{"parlavo-weston"};
  pid_t pid_ = -1;
  std::string socket_;
  std::string failure_;
};

}  // namespace parlavo::test
