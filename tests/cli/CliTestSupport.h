#pragma once
// Helpers for tests that run the veltran binary as a subprocess: a run with standard output and error
// captured apart, a run with standard error on a terminal, a background run that a test can interrupt,
// spoken test recordings (espeak-ng + sox) and generated micro variant folders with the Whisper tokenizer. Header-only; each test file uses its
// own copy. Not thread-safe.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/TestProcess.h"
#include "support/TokenizerTestData.h"

extern char** environ;

namespace clitest {

namespace fs = std::filesystem;

inline std::string veltranBinary() { return std::string(VELTRAN_BINARY_DIR) + "/cli/veltran"; }

inline std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// This process's environment without VELTRAN_TOKEN, with `extra` ("NAME=value") added or replacing.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string name = nameOf(*entry);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return nameOf(e) == name; });
    if (name != "VELTRAN_TOKEN=" && !replaced) environment.push_back(*entry);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// Environment entries that preload the fault-injection library (tests/support/faults/FaultInjection.c)
// with `settings` ("VELTRAN_FAULT_PATH=...", ...). An address-sanitized program is told that the
// uninstrumented library comes first on purpose.
inline std::vector<std::string> faultEnvironment(std::vector<std::string> settings) {
  settings.push_back(std::string("LD_PRELOAD=") + VELTRAN_FAULT_INJECTION);
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  return settings;
}

// Every file under `folder` (names relative to it, folders included), hidden ones too.
inline std::set<std::string> filesUnder(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) files.insert(fs::relative(entry.path(), folder));
  return files;
}

// A file's contents as two conversions of one checkpoint must give them. A prepared-weights file names
// the weights it came from by their size, modification time and digest: its header is taken without the
// time, which differs between two conversions, and its arrays byte for byte.
inline std::string comparableContents(const fs::path& file) {
  std::string bytes = readText(file);
  if (file.extension() != ".prepared" || bytes.size() < 8) return bytes;
  uint64_t headerSize = 0;
  for (int i = 7; i >= 0; --i) headerSize = headerSize << 8 | static_cast<unsigned char>(bytes[i]);
  if (headerSize > bytes.size() - 8) return bytes;
  auto header = nlohmann::json::parse(bytes.substr(8, headerSize), nullptr, false);
  if (!header.is_object() || !header["__metadata__"]["weights"].is_string()) return bytes;
  std::string weights = header["__metadata__"]["weights"];
  size_t timeStart = weights.find('-'), timeEnd = weights.rfind('-');
  if (timeStart != timeEnd) weights.erase(timeStart, timeEnd - timeStart);
  header["__metadata__"]["weights"] = weights;
  return header.dump() + bytes.substr(8 + headerSize);
}

// Expects `variant` to hold the files of `reference` and no others, each with the same contents.
inline void expectSameVariantFolder(const fs::path& variant, const fs::path& reference) {
  EXPECT_EQ(filesUnder(variant), filesUnder(reference));
  for (const auto& name : filesUnder(reference)) {
    if (!fs::is_regular_file(reference / name)) continue;
    EXPECT_EQ(comparableContents(variant / name), comparableContents(reference / name)) << name;
  }
}

// A veltran process with standard output and error going to files in its own folder.
class VeltranProcess {
 public:
  // `input` is the file standard input reads.
  VeltranProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                 const std::string& input = "/dev/null") {
    std::vector<std::string> argvStrings = {veltranBinary()};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStrings = childEnvironment(environment);
    std::vector<char*> argv, envp;
    for (auto& s : argvStrings) argv.push_back(s.data());
    for (auto& s : envStrings) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) throw std::runtime_error("cannot start " + veltranBinary());
  }
  ~VeltranProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }

  // Waits for the exit; answers the exit status, -1 when it did not exit normally.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0)
      if (errno != EINTR) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits at most `patience` for the exit; answers the exit status (-1 when it did not exit normally), or
  // nothing while the process still runs.
  std::optional<int> waitWithin(std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void signal(int number) { kill(pid_, number); }
  pid_t pid() const { return pid_; }
  // Waits until standard output (or error) contains `text` or the process ended; true when the text
  // appeared. The bound is generous and only ends a test that would otherwise hang.
  bool waitForOutput(const std::string& text, bool inErrors = false,
                     std::chrono::seconds patience = std::chrono::seconds(120)) {
    auto appeared = [&] { return (inErrors ? err() : out()).find(text) != std::string::npos; };
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (appeared()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return appeared();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string out() const { return readText(outFile()); }
  std::string err() const { return readText(errFile()); }

 private:
  fs::path outFile() const { return folder_.path() / "stdout"; }
  fs::path errFile() const { return folder_.path() / "stderr"; }

  testsupport::TemporaryFolder folder_{"veltran-cli-run"};
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs veltran with the arguments (and extra environment entries, and standard input from `input`) to its end.
inline RunResult veltran(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                         const std::string& input = "/dev/null") {
  VeltranProcess process(arguments, environment, input);
  RunResult run;
  run.status = process.wait();
  run.out = process.out();
  run.err = process.err();
  return run;
}

// Runs veltran with standard error on a pseudo-terminal, as a user at a terminal sees it; standard output
// goes to a file. Answers the exit status, everything written to the terminal, and standard output.
inline RunResult veltranOnTerminal(const std::vector<std::string>& arguments) {
  int terminal = -1, side = -1;
  if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pseudo-terminal");
  testsupport::TemporaryFolder folder("veltran-cli-terminal");
  std::vector<std::string> argvStrings = {veltranBinary()};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, folder.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, side, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, terminal);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(side);
  RunResult run;
  if (spawned == 0) {
    // Read until the child closes its end (EIO), so that a full terminal buffer never blocks it.
    char buffer[4096];
    for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR);)
      if (got > 0) run.err.append(buffer, size_t(got));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(terminal);
  run.out = readText(folder.path() / "stdout");
  return run;
}

// A suite whose recordings (made with espeak-ng and sox) and models live in one folder, which its
// SetUpTestSuite makes through makeSuiteFolder before filling it; where those tools are missing, every
// test of the suite is skipped, saying why. One such suite per test program.
class SpokenSuite : public ::testing::Test {
 protected:
  // Makes the folder; false when the tools, or the suite's own `programs`, are missing.
  static bool makeSuiteFolder(const std::string& prefix, const std::vector<std::string>& programs = {}) {
    if (!testsupport::hasProgram("espeak-ng") || !testsupport::hasProgram("sox")) {
      skipReason_ = "espeak-ng and sox are needed to make the recordings";
      return false;
    }
    for (const auto& program : programs) {
      if (testsupport::hasProgram(program)) continue;
      skipReason_ = program + " is needed";
      return false;
    }
    folder_ = new testsupport::TemporaryFolder(prefix);
    return true;
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }
  static std::string path(const std::string& name) { return folder_->file(name); }

 private:
  static inline testsupport::TemporaryFolder* folder_ = nullptr;
  static inline std::string skipReason_;
};

// Decoding flags that keep a random-weight model's first decoding as it is: its text fails every quality
// check, which would otherwise make every window fall back and end empty.
inline const std::vector<std::string> kKeepFirstDecoding = {
    "--fallback-count", "0", "--first-token-logprob-threshold", "none", "--logprob-threshold", "none",
    "--compression-ratio-threshold", "none", "--no-speech-threshold", "none", "--sample-length", "24"};

inline std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Speaks `text` into `file` (16 kHz mono; the container from the extension). Throws when the tools fail.
inline void writeSpeech(const fs::path& file, const std::string& text) {
  fs::path raw = file.string() + ".espeak.wav";
  if (testsupport::runProgram({"espeak-ng", "-w", raw.string(), text}) != 0 ||
      testsupport::runProgram({"sox", raw.string(), "-r", "16000", "-c", "1", file.string()}) != 0)
    throw std::runtime_error("espeak-ng or sox failed to make " + file.string());
  fs::remove(raw);
}

// A micro variant folder made by `veltran make-test-model` with the Whisper tokenizer. Throws on failure.
inline void makeMicroModel(const fs::path& folder, const std::vector<std::string>& extra = {}) {
  bool englishOnly = std::find(extra.begin(), extra.end(), "--english-only") != extra.end();
  std::string tokenizer = tokenizer_test_data::whisperTokenizerJson(englishOnly).string();
  RunResult run = veltran(joined({"make-test-model", folder.string(), "--size", "micro", "--tokenizer", tokenizer}, extra));
  if (run.status != 0) throw std::runtime_error("make-test-model failed: " + run.err);
}

// Whether transcript file `file` says what `reference` says: the same bytes, or for json the same
// segments and text (its timings differ from run to run). A damaged json says nothing.
inline bool sameTranscript(const fs::path& file, const fs::path& reference) {
  if (file.extension() != ".json") return readText(file) == readText(reference);
  auto json = nlohmann::json::parse(readText(file), nullptr, false);
  auto expected = nlohmann::json::parse(readText(reference));
  return !json.is_discarded() && json["segments"] == expected["segments"] && json["text"] == expected["text"];
}

}  // namespace clitest
