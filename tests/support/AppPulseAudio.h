#pragma once
// AppPulseAudio runs a private PulseAudio server for the life of the object: a null sink "vsink" whose
// monitor is the default source, so whatever a test plays into the sink is what the default microphone
// records. It points this process at the server (XDG_RUNTIME_DIR, PULSE_SERVER); ALSA's pulse plugin,
// and so PortAudio's default device, then reach it.

#include <string>
#include <utility>
#include <vector>

namespace veltran::test {

class AppPulseAudio {
 public:
  AppPulseAudio();
  ~AppPulseAudio();
  AppPulseAudio(const AppPulseAudio&) = delete;
  AppPulseAudio& operator=(const AppPulseAudio&) = delete;

  bool running() const { return running_; }
  // Why the server is not running.
  const std::string& error() const { return error_; }
  // The command line that plays `wavPath` into the sink, for a test to run while it records.
  std::string playCommand(const std::string& wavPath) const;

 private:
  std::string runtimeDir_;
  bool running_ = false;
  std::vector<std::pair<std::string, std::string>> savedEnvironment_;
  std::string error_;
};

}  // namespace veltran::test
