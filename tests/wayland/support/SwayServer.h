#pragma once
// SwayServer runs a private headless sway (wlroots' headless backend, software rendering, one 1280 × 800
// output, no XWayland) for the life of the object. sway refuses to run as root, so it runs as the
// unprivileged user nobody in a runtime folder of its own; clients of this process reach it through the
// absolute path of its socket. Not thread-safe.

#include "support/TestProcess.h"

#include <QImage>
#include <QString>

#include <string>
#include <sys/types.h>

namespace parlavo::test {

class SwayServer {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;

  SwayServer();
  ~SwayServer();
  SwayServer(const SwayServer&) = delete;
  SwayServer& operator=(const SwayServer&) = delete;

  bool running() const { return !socket_.empty(); }
  const std::string& failure() const { return failure_; }
  // The value for WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }
  // What the output shows now (grim, through the screencopy protocol); null on failure.
  QImage screenshot() const;
  // Runs swaymsg with `arguments`; answers its output, or nothing when it failed.
  std::optional<std::string> swaymsg(const std::vector<std::string>& arguments) const;

 private:
  testsupport::TemporaryFolder folder_{"parlavo-sway"};
  pid_t pid_ = -1;
  std::string socket_;
  std::string ipcSocket_;
  std::string failure_;
};

}  // namespace parlavo::test
