#pragma once
// XvfbServer runs a private X server (Xvfb) on a free display number for the life of the object, with
// no TCP listener. Tests that need a display start one and point DISPLAY at it.

#include <string>
#include <sys/types.h>

namespace veltran::test {

class XvfbServer {
 public:
  // Starts Xvfb and waits until it accepts clients; check running() and error() afterwards.
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0; }
  // The display name, for example ":3".
  const std::string& display() const { return display_; }
  // Why the server is not running.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace veltran::test
