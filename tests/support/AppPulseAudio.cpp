/*
 * Starts a daemon in a fresh runtime folder, then points this process's client variables at it;
 * the destructor undoes both. A failed start leaves a message in error_ and running_ false. The
 * destructor reads runtimeDir_ and running_ to decide how much there is to undo, so a half-started
 * daemon is still told to exit.
 */
#include "support/AppPulseAudio.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace veltran::test {
namespace {

const char* const kClientVariables[] = {"XDG_RUNTIME_DIR", "PULSE_SERVER"};

int run(const std::string& runtimeDir, const std::string& command) {
  // An inherited PULSE_SERVER would win over the runtime folder, so it is dropped for the command.
  return std::system(("env -u PULSE_SERVER XDG_RUNTIME_DIR=" + runtimeDir + " " + command + " >/dev/null 2>&1").c_str());
}

}  // namespace

AppPulseAudio::AppPulseAudio() {
  char pattern[] = "/tmp/parlavo-pulse-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "Could not create a runtime folder for PulseAudio";
    return;
  }
  runtimeDir_ = pattern;
  if (run(runtimeDir_, "pulseaudio -D -n --exit-idle-time=-1 --load=module-native-protocol-unix "
                       "--load=\"module-null-sink sink_name=vsink\" --load=module-always-sink") != 0 ||
      run(runtimeDir_, "pactl set-default-source vsink.monitor") != 0) {
    error_ = "PulseAudio did not start (are the pulseaudio and pulseaudio-utils packages installed?)";
    return;
  }
  // Saved before being overwritten; a variable that was unset gets no entry and so ends up unset
  // again.
  for (const char* name : kClientVariables)
    if (const char* value = std::getenv(name)) savedEnvironment_.emplace_back(name, value);
  ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + runtimeDir_ + "/pulse/native").c_str(), 1);
  running_ = true;
}

AppPulseAudio::~AppPulseAudio() {
  if (runtimeDir_.empty()) return;
  if (running_) {
    for (const char* name : kClientVariables) ::unsetenv(name);
    for (const auto& [name, value] : savedEnvironment_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The daemon detached itself; ask it to exit and wait until its process is gone.
  pid_t pid = 0;
  // Without a pid file pid stays 0 and the wait below is skipped.
  std::ifstream(runtimeDir_ + "/pulse/pid") >> pid;
  run(runtimeDir_, "pactl exit");
  // Signal 0 only tests that the process exists; the wait ends after 100 × 50 ms, about 5 seconds.
  for (int attempt = 0; pid > 0 && attempt < 100 && ::kill(pid, 0) == 0; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir_, ignored);
}

std::string AppPulseAudio::playCommand(const std::string& wavPath) const {
  return "paplay -d vsink " + wavPath;
}

}  // namespace veltran::test
