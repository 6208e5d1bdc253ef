#pragma once
// A session bus of a test's own (dbus-daemon), for the life of the object. Qt's bus library settles the
// session bus address at its first use in a process, so a test points DBUS_SESSION_BUS_ADDRESS at it
// before anything touches the bus.

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace parlavo::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    FILE* output = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (!output) return;
    char address[512] = {};
    long pid = 0;
    if (std::fscanf(output, "%511s %ld", address, &pid) == 2) {
      address_ = address;
      pid_ = pid_t(pid);
    }
    ::pclose(output);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace parlavo::test
