#pragma once
// Test helpers for running external programs (sox, ffmpeg, pulseaudio …) without a shell, and a temporary
// folder that removes itself. Independent of the engine; used by tests of every module.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Runs the program (looked up on PATH) with the arguments and waits for it. Standard output and error go
// to /dev/null unless `output` is given, which then receives both. Answers the exit status, -1 when the
// program could not be started or did not exit normally.
int runProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

// Starts the program in the background with output to /dev/null; answers its process id, or -1.
pid_t startProgram(const std::vector<std::string>& arguments);
// Sends SIGTERM to a process started by startProgram and reaps it.
void stopProgram(pid_t pid);
// Without blocking: once a process started by startProgram has ended, reaps it and answers its exit
// status (-1 when it did not exit normally); while it still runs, answers nothing.
std::optional<int> exitStatusIfDone(pid_t pid);

// True when the program can be found on PATH.
bool hasProgram(const std::string& name);

// Polls `condition` every `interval` until it holds or `patience` has passed; answers whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience,
               std::chrono::milliseconds interval = std::chrono::milliseconds(100));
// Every regular file below `folder`, by its path relative to the folder, with its bytes; empty when the
// folder does not exist. Two calls compare equal exactly when no file was added, removed or changed.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);

// A fresh folder under the temporary folder, removed with its contents on destruction.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix = "veltran-test");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
