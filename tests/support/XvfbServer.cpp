/*
 * The constructor forks, runs Xvfb in the child and blocks until the display number arrives over a
 * pipe; the destructor terminates and reaps the server. pid_ is set only after that number has
 * arrived, so a failed start leaves it at -1 with error_ filled in.
 */
#include "support/XvfbServer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltran::test {
namespace {

// Reads the display number Xvfb writes to its -displayfd once it is ready; empty on end of file.
std::string readDisplayNumber(int fd) {
  std::string number;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') number.push_back(c);
  return number;
}

}  // namespace

XvfbServer::XvfbServer() {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    error_ = "Could not create a pipe for Xvfb";
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    // Descriptors from pipe() stay open across exec, so this number is still valid inside Xvfb.
    std::string fd = std::to_string(pipeFds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    error_ = "Could not fork to start Xvfb";
    return;
  }
  // An Xvfb that exits early closes the last write end, which ends this wait with an empty string.
  std::string number = readDisplayNumber(pipeFds[0]);
  ::close(pipeFds[0]);
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    error_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  pid_ = pid;
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace veltran::test
