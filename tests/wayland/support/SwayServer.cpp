/*
 * Starts sway as an unprivileged user in a temporary folder, then polls its runtime folder until
 * both the Wayland socket and the IPC socket appear. Screenshots connect through the first path,
 * swaymsg commands through the second. When the start fails both paths stay empty and a reason is
 * kept for the caller.
 */
#include "wayland/support/SwayServer.h"

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace parlavo::test {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;
constexpr int kStartTimeoutMs = 10000;

}  // namespace

SwayServer::SwayServer() {
  if (!testsupport::hasProgram("sway")) {
    failure_ = "sway is not installed";
    return;
  }
  // The outer folder is opened to others so that the unprivileged sway can reach into it; the
  // runtime folder inside is handed to that user alone.
  fs::path runtime = folder_.path() / "runtime";
  fs::create_directories(runtime);
  ::chmod(folder_.path().c_str(), 0755);
  ::chown(runtime.c_str(), kNobody, kNobody);
  ::chmod(runtime.c_str(), 0700);
  fs::path config = folder_.path() / "config";
  std::ofstream(config) << "output HEADLESS-1 resolution " << kWidth << "x" << kHeight << "\n"
                        << "xwayland disable\n"
                        // The test's text field floats in the middle, so the bottom of the screen stays bare.
                        << "for_window [title=\"Dictation target\"] floating enable\n";
  ::chmod(config.c_str(), 0644);
  fs::path log = folder_.path() / "sway.log";
  // env -i keeps this process's own display and session variables away from sway. setpriv comes
  // last, as it drops the user and groups just before it runs sway.
  pid_ = testsupport::startProgram(
      {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + folder_.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
       "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "setpriv", "--reuid=65534",
       "--regid=65534", "--clear-groups", "sway", "-c", config.string()});
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < kStartTimeoutMs && socket_.empty()) {
    // With an error code a failed listing ends the loop quietly, and the next round tries again.
    std::error_code error;
    std::string wayland, ipc;
    for (const auto& entry : fs::directory_iterator(runtime, error)) {
      std::string name = entry.path().filename().string();
      // The lock file wayland-1.lock lies beside the socket wayland-1 and must not be taken for
      // it.
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) wayland = entry.path().string();
      if (name.starts_with("sway-ipc.")) ipc = entry.path().string();
    }
    if (!wayland.empty() && !ipc.empty()) {
      socket_ = wayland;
      ipcSocket_ = ipc;
    } else if (testsupport::exitStatusIfDone(pid_)) {
      // sway has ended, so the destructor must not stop this process id. After a timeout pid_
      // stays set and the destructor still stops sway.
      pid_ = -1;
      break;
    } else {
      QThread::msleep(20);
    }
  }
  if (socket_.empty()) failure_ = "sway did not start";
}

SwayServer::~SwayServer() {
  if (pid_ > 0) testsupport::stopProgram(pid_);
}

QImage SwayServer::screenshot() const {
  std::string file = (folder_.path() / "screenshot.png").string();
  if (testsupport::runProgram({"env", "WAYLAND_DISPLAY=" + socket_, "grim", file}) != 0) return {};
  return QImage(QString::fromStdString(file));
}

std::optional<std::string> SwayServer::swaymsg(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"swaymsg", "-s", ipcSocket_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output;
  if (testsupport::runProgram(command, &output) != 0) return std::nullopt;
  return output;
}

}  // namespace parlavo::test
