#include "support/PulseAudioServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace testsupport {

namespace {

const char* const kClientVariables[] = {"XDG_RUNTIME_DIR", "PULSE_SERVER"};

}  // namespace

PulseAudioServer::PulseAudioServer() {
  for (const char* program : {"pulseaudio", "pactl", "paplay"}) {
    if (!hasProgram(program)) {
      failure_ = std::string(program) + " is not installed";
      return;
    }
  }
  for (const char* name : kClientVariables) {
    const char* value = std::getenv(name);
    savedEnvironment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // The daemon and every client (pactl, paplay, ALSA's pulse plugin in this process) find each other here.
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + runtime_ + "/pulse/native").c_str(), 1);
  // The daemon keeps its inherited output open, so its log goes to a file rather than a pipe.
  std::string logPath = folder_.file("pulseaudio.log");
  int status = runProgram({"pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--log-target=file:" + logPath,
                           "--load=module-native-protocol-unix",
                           std::string("--load=module-null-sink sink_name=") + kSinkName, "--load=module-always-sink"});
  if (status != 0) {
    std::ifstream logFile(logPath);
    std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    failure_ = "pulseaudio did not start (exit status " + std::to_string(status) + "): " + log;
    restoreEnvironment();
    return;
  }
  if (!pactl({"set-default-source", std::string(kSinkName) + ".monitor"})) {
    failure_ = "pactl could not make " + std::string(kSinkName) + ".monitor the default source";
    stopDaemon();
    restoreEnvironment();
    return;
  }
  running_ = true;
}

PulseAudioServer::~PulseAudioServer() {
  stopPlaying();
  if (!running_) return;
  stopDaemon();
  restoreEnvironment();
}

void PulseAudioServer::stopDaemon() {
  // The daemon detached itself; ask it to exit and wait until its process is gone, so that the next
  // server started in this process does not meet it.
  pid_t pid = 0;
  std::ifstream(runtime_ + "/pulse/pid") >> pid;
  runProgram({"pulseaudio", "-k"});
  for (int attempt = 0; pid > 0 && attempt < 100 && kill(pid, 0) == 0; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void PulseAudioServer::restoreEnvironment() {
  for (const auto& [name, value] : savedEnvironment_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

bool PulseAudioServer::startPlaying(const std::string& path) {
  stopPlaying();
  if (!running_) return false;
  player_ = startProgram({"paplay", "-d", kSinkName, path});
  return player_ > 0;
}

std::optional<int> PulseAudioServer::playbackResult() {
  if (player_ <= 0) return std::nullopt;
  std::optional<int> status = exitStatusIfDone(player_);
  if (status) player_ = -1;
  return status;
}

void PulseAudioServer::stopPlaying() {
  stopProgram(player_);
  player_ = -1;
}

bool PulseAudioServer::pactl(const std::vector<std::string>& arguments, std::string* output) {
  std::vector<std::string> command{"pactl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command, output) == 0;
}

}  // namespace testsupport
