#pragma once
// Helpers for tests that run `veltran serve` as a subprocess on a free loopback port and talk to it as
// its clients would: with the curl program, or a raw socket for clients that misbehave. Also the
// server's metrics, and the uploads it holds open (its descriptors of nameless files in a folder).
// Header-only; each test file uses its own copy. Not thread-safe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliTestSupport.h"

namespace servertest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What curl got: the status (0 when no answer came), the body and the header lines.
struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
};

// Runs curl silently with the arguments; answers what came back. Its output goes to files, not a pipe:
// tests run curl from several threads, and a pipe's descriptor would leak into the other threads' curls.
inline Answer curl(const std::vector<std::string>& arguments) {
  testsupport::TemporaryFolder folder("veltran-curl");
  std::vector<std::string> command = {"curl", "-s", "-o", folder.file("body"), "-D", folder.file("headers"),
                                      "-w", "%{http_code}"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, folder.file("status").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) == 0)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  posix_spawn_file_actions_destroy(&actions);
  Answer answer;
  answer.status = std::atoi(clitest::readText(folder.path() / "status").c_str());
  answer.body = clitest::readText(folder.path() / "body");
  answer.headers = clitest::readText(folder.path() / "headers");
  return answer;
}

// Waits until `done` holds, checking every 20 ms; false when it still does not after `patience`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// `veltran serve --port 0 ARGUMENTS...`, listening once constructed.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
      : process_(clitest::joined({"serve", "--port", "0"}, arguments), environment) {
    if (!process_.waitForOutput("listening on http://", true))
      throw std::runtime_error("veltran serve did not start: " + process_.err());
    std::smatch match;
    std::string log = process_.err();
    if (!std::regex_search(log, match, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/v1")))
      throw std::runtime_error("no port in: " + log);
    port_ = std::stoi(match[1]);
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  std::string log() const { return process_.err(); }

  // Sends the signal and answers the exit status.
  int stop(int signal = SIGTERM) {
    process_.signal(signal);
    return process_.wait();
  }

  // The value of a metric line ("veltran_queue_length 1", or a name with labels); -1 when absent.
  double metric(const std::string& name) const {
    std::string text = curl({url_ + "/metrics"}).body;
    for (const auto& line : clitest::lines(text))
      if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    return -1;
  }

  // The files under `folder` the server holds open, by the links of its descriptors.
  std::vector<std::string> openFilesIn(const fs::path& folder) const {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", error)) {
      std::string target = fs::read_symlink(entry.path(), error).string();
      if (!error && target.rfind(folder.string() + "/", 0) == 0) found.push_back(target);
    }
    return found;
  }

 private:
  clitest::VeltranProcess process_;
  int port_ = 0;
  std::string url_;
};

// A raw TCP connection to the server, for clients curl cannot play.
class RawClient {
 public:
  explicit RawClient(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  ~RawClient() { ::close(socket_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes) {
    if (::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send failed");
  }
  // Reads until the server closes the connection, or `patience` passes; answers what came and whether
  // the connection closed.
  std::pair<std::string, bool> readUntilClosed(std::chrono::milliseconds patience) {
    std::string received;
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      pollfd polled{socket_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&polled, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
      char buffer[4096];
      ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got <= 0) return {received, true};
      received.append(buffer, static_cast<size_t>(got));
    }
    return {received, false};
  }

 private:
  int socket_;
};

}  // namespace servertest
