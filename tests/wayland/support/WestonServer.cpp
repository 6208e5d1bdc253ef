/*
 * Starts a headless weston in a private runtime folder and waits up to ten seconds for its socket
 * file to appear. The socket path stays empty on failure, which is how callers learn of it.
 */
#include "wayland/support/WestonServer.h"

#include <QElapsedTimer>
#include <QThread>

#include <filesystem>
#include <sys/stat.h>

namespace parlavo::test {

WestonServer::WestonServer() {
  if (!testsupport::hasProgram("weston")) {
    failure_ = "weston is not installed";
    return;
  }
  ::chmod(folder_.path().c_str(), 0700);
  pid_ = testsupport::startProgram({"env", "XDG_RUNTIME_DIR=" + folder_.path().string(), "weston",
                                    "--backend=headless-backend.so", "--socket=weston-test", "--idle-time=0"});
  std::filesystem::path socket = folder_.path() / "weston-test";
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 10000 && !std::filesystem::exists(socket)) {
    if (testsupport::exitStatusIfDone(pid_)) {
      // Cleared because weston has already ended; on a timeout it stays set, so the destructor
      // stops the process.
      pid_ = -1;
      break;
    }
    QThread::msleep(20);
  }
  if (std::filesystem::exists(socket)) socket_ = socket.string();
  else failure_ = "weston did not start";
}

WestonServer::~WestonServer() {
  if (pid_ > 0) testsupport::stopProgram(pid_);
}

}  // namespace parlavo::test
