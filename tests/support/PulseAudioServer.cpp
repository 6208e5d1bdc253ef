/*
 * Controls the daemon through its command-line programs. The constructor works in a fixed order:
 * check the programs, set the environment, start the daemon, choose the default source. The first
 * step that fails records its reason and leaves running_ false, which startPlaying and the
 * destructor consult. At most one background player is tracked at a time.
 */
#include "support/PulseAudioServer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

PulseAudioServer::PulseAudioServer() {
  for (const char* program : {"pulseaudio", "pactl", "paplay"}) {
    if (!hasProgram(program)) {
      failure_ = std::string(program) + " is not installed";
      return;
    }
  }
  // The daemon and every client (pactl, paplay, ALSA's pulse plugin in this process) find each other here.
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + runtime_ + "/pulse/native").c_str(), 1);
  // The daemon keeps its inherited output open, so its log goes to a file rather than a pipe.
  std::string logPath = folder_.file("pulseaudio.log");
  // With -n the default startup script is skipped, so just the modules listed here load. The idle
  // time of -1 keeps the daemon alive while no client is connected.
  int status = runProgram({"pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--log-target=file:" + logPath,
                           "--load=module-native-protocol-unix",
                           std::string("--load=module-null-sink sink_name=") + kSinkName, "--load=module-always-sink"});
  if (status != 0) {
    std::ifstream logFile(logPath);
    std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    failure_ = "pulseaudio did not start (exit status " + std::to_string(status) + "): " + log;
    return;
  }
  if (!pactl({"set-default-source", std::string(kSinkName) + ".monitor"})) {
    failure_ = "pactl could not make " + std::string(kSinkName) + ".monitor the default source";
    // Stopped here because running_ is still false, so the destructor would leave the daemon
    // alone.
    runProgram({"pulseaudio", "-k"});
    return;
  }
  running_ = true;
}

PulseAudioServer::~PulseAudioServer() {
  stopPlaying();
  if (running_) runProgram({"pulseaudio", "-k"});
}

bool PulseAudioServer::startPlaying(const std::string& path) {
  stopPlaying();
  if (!running_) return false;
  player_ = startProgram({"paplay", "-d", kSinkName, path});
  return player_ > 0;
}

void PulseAudioServer::stopPlaying() {
  // Also reached with player_ at -1, before anything has played. Resetting it afterwards keeps an
  // old process id from being stopped twice.
  stopProgram(player_);
  player_ = -1;
}

bool PulseAudioServer::pactl(const std::vector<std::string>& arguments, std::string* output) {
  std::vector<std::string> command{"pactl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command, output) == 0;
}

}  // namespace testsupport
