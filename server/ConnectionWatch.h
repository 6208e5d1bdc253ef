#pragma once
// Watches the HTTP server's connections from a thread of its own, for what the server's event loop does
// not see. A connection that has not finished its headers, or its body, by the deadline set for it is shut
// down, so that a slow client cannot keep it open. A client that hangs up (stops sending) is gone: while
// its request waits for the engine (the loop does not read a waiting request's socket) that request's
// stop is requested, and otherwise its connection is shut down once the loop has read what it sent and
// `hangupGrace` has passed (the loop itself would wait for the rest of a request until its time-out). The
// watch polls a duplicate of each socket, which only its own thread closes, so a socket that the server
// closes and the system hands out again is never mistaken for the old one. Thread-safe.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace veltran::server {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = const void*;  // the server's handle of the connection

  // Throws std::runtime_error when the watch cannot start (no event descriptor).
  explicit ConnectionWatch(std::chrono::milliseconds hangupGrace);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A new connection on `socket`, to be shut down unless its deadline moves before `deadline`.
  void opened(Key connection, int socket, Clock::time_point deadline);
  // The connection's next deadline; replaces the earlier one and any hangup watch.
  void setDeadline(Key connection, Clock::time_point deadline);
  // From now on no deadline: a hangup of the client (or one already seen) requests `stop`'s stop.
  void awaitHangup(Key connection, std::stop_source stop);
  // The connection is gone.
  void closed(Key connection);

 private:
  struct Entry {
    int socket = -1;  // the watch's own duplicate
    std::optional<Clock::time_point> deadline;
    std::optional<std::stop_source> onHangup;
    bool hungUp = false;  // the client sends nothing more; no longer polled
  };

  void watch();
  void wake();
  // Closes retired duplicates, shuts down overdue connections; answers the next deadline.
  // Requires: mutex_ held.
  std::optional<Clock::time_point> sweep(Clock::time_point now);
  void retire(Key connection);  // Requires: mutex_ held
  // The deadline of a connection whose client hung up: soon, unless an earlier one was set.
  Clock::time_point hungUpDeadline(const Entry& entry, Clock::time_point now) const;

  const std::chrono::milliseconds hangupGrace_;
  std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::vector<int> retired_;  // duplicates of departed connections, closed between polls
  bool stopping_ = false;
  int wakeDescriptor_ = -1;
  std::thread thread_;
};

}  // namespace veltran::server
