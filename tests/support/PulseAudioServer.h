#pragma once
// PulseAudioServer runs a private PulseAudio daemon for one test process: a null sink "vsink" whose
// monitor is the default source, in a fresh runtime folder, with this process's environment
// (XDG_RUNTIME_DIR, PULSE_SERVER) pointed at it. Through ALSA's pulse plugin, PortAudio's "default" and
// "pulse" devices then record whatever is played into the sink. Independent of the engine.
// Start it before the process first touches ALSA or PortAudio (ALSA reads its configuration once).
// One instance per process; not thread-safe.

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/TestProcess.h"

namespace testsupport {

class PulseAudioServer {
 public:
  // Starts the daemon; running() tells whether it came up, failure() why not.
  PulseAudioServer();
  // Stops any playback and the daemon, and removes its folder.
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }
  const std::string& runtimeDirectory() const { return runtime_; }

  // Plays a sound file into the sink in the background (paplay), replacing a playback in progress.
  bool startPlaying(const std::string& path);
  void stopPlaying();
  // Runs pactl against this server; answers whether it succeeded.
  bool pactl(const std::vector<std::string>& arguments, std::string* output = nullptr);

  static constexpr const char* kSinkName = "vsink";

 private:
  TemporaryFolder folder_{"veltran-pulse"};
  std::string runtime_ = folder_.path().string();
  bool running_ = false;
  std::string failure_;
  pid_t player_ = -1;
};

}  // namespace testsupport
