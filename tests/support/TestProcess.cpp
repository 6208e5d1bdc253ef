/*
 * Runs external programs as child processes through posix_spawnp and offers the polling and folder
 * helpers tests need around them. Both the waiting and the background entry points go through
 * spawn, and each started child has to be reaped once: by runProgram itself, or for startProgram
 * by stopProgram or a finished exitStatusIfDone. After that the process id is no longer the
 * caller's, since the system may reuse it.
 */
#include "support/TestProcess.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Spawns the program with standard output and error sent to `outputFd` (or /dev/null when it is -1).
pid_t spawn(const std::vector<std::string>& arguments, int outputFd) {
  // The pointers borrow the strings in `arguments`, which outlive the call; the list must not be
  // empty, as argv[0] names the program.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than setting errno, so any nonzero result
  // becomes -1.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// An exit with 3 gives 3, while death by a signal such as SIGTERM gives -1.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return exitStatus(status);
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, std::string* output) {
  if (arguments.empty()) return -1;
  if (!output) {
    pid_t pid = spawn(arguments, -1);
    return pid < 0 ? -1 : waitFor(pid);
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = spawn(arguments, pipeFds[1]);
  // The parent's copy of the write end must go before reading, or read would never report end of
  // file. After a failed spawn it also makes the loop below end at once.
  close(pipeFds[1]);
  char chunk[4096];
  ssize_t got;
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit.
  while ((got = read(pipeFds[0], chunk, sizeof(chunk))) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) output->append(chunk, size_t(got));
  close(pipeFds[0]);
  return pid < 0 ? -1 : waitFor(pid);
}

pid_t startProgram(const std::vector<std::string>& arguments) { return arguments.empty() ? -1 : spawn(arguments, -1); }

void stopProgram(pid_t pid) {
  // kill treats 0 and negative ids as process groups, and -1 as every process it may signal, so a
  // failed start must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Blocks until the process ends, however long it takes to act on SIGTERM.
  waitFor(pid);
}

std::optional<int> exitStatusIfDone(pid_t pid) {
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, WNOHANG)) < 0)
    if (errno != EINTR) return -1;
  // With WNOHANG, 0 means the child is still running.
  if (reaped == 0) return std::nullopt;
  return exitStatus(status);
}

bool hasProgram(const std::string& name) {
  // The name travels as $0, so the shell never parses it as code.
  return runProgram({"sh", "-c", "command -v \"$0\"", name}) == 0;
}

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside `pattern` itself, which then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("Unable to create a temporary folder from " + pattern);
  path_ = pattern;
}

std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(entry.path(), folder).string()] = bytes.str();
  }
  return files;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience,
               std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  // One last check after the deadline, so the condition is tested even with zero patience. With
  // 250 ms and a 100 ms interval, a quick condition is tried at about 0, 100, 200 and 300 ms.
  return condition();
}

}  // namespace testsupport
