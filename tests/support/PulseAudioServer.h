#pragma once
// PulseAudioServer runs a private PulseAudio daemon for the life of the object: a null sink "vsink" whose
// monitor is the default source, in a fresh runtime folder, with this process's environment
// (XDG_RUNTIME_DIR, PULSE_SERVER) pointed at it and restored on destruction. Through ALSA's pulse plugin,
// PortAudio's "default" and "pulse" devices then record whatever is played into the sink. Independent of
// the engine. Start the first one before the process first touches ALSA or PortAudio (ALSA reads its
// configuration once). One instance at a time; a new one may start once the previous is destroyed.
// Not thread-safe.

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/TestProcess.h"

namespace testsupport {

class PulseAudioServer {
 public:
  // Starts the daemon; running() tells whether it came up, failure() why not.
  PulseAudioServer();
  // Stops any playback and the daemon, waits until the daemon is gone, restores the environment and
  // removes the runtime folder.
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }
  const std::string& runtimeDirectory() const { return runtime_; }

  // Plays a sound file into the sink in the background (paplay), replacing a playback in progress.
  bool startPlaying(const std::string& path);
  // Once the playback from startPlaying has ended by itself, answers paplay's exit status; until then,
  // and when nothing was playing, answers nothing. Does not block, so a test can keep its event loop going.
  std::optional<int> playbackResult();
  void stopPlaying();
  // Runs pactl against this server; answers whether it succeeded.
  bool pactl(const std::vector<std::string>& arguments, std::string* output = nullptr);

  static constexpr const char* kSinkName = "vsink";

 private:
  void stopDaemon();
  void restoreEnvironment();

  TemporaryFolder folder_{"veltran-pulse"};
  std::string runtime_ = folder_.path().string();
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
  bool running_ = false;
  std::string failure_;
  pid_t player_ = -1;
};

}  // namespace testsupport
