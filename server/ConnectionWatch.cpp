/*
 * Enforces deadlines and notices hangups on a thread of its own. The public calls change
 * `entries_` under `mutex_` and then wake that thread, which sweeps the overdue connections, polls
 * the remaining sockets with the lock released, and takes the lock again to record who hung up. A
 * hangup either stops the waiting request or gives the connection a short deadline for a later
 * sweep to carry out.
 */
#include "server/ConnectionWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace veltran::server {

namespace {

// Polls at least this often, so that a deadline set meanwhile is never missed by much.
constexpr std::chrono::milliseconds kLongestPoll{1000};

}  // namespace

ConnectionWatch::ConnectionWatch(std::chrono::milliseconds hangupGrace)
    : hangupGrace_(hangupGrace), wakeDescriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeDescriptor_ < 0) throw std::runtime_error("Cannot create the connection watch's event descriptor");
  // Started last, once the descriptor that the thread polls is known to be valid.
  thread_ = std::thread([this] { watch(); });
}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  // The thread has been joined, so nothing polls these descriptors any more.
  for (auto& [key, entry] : entries_) ::close(entry.socket);
  for (int socket : retired_) ::close(socket);
  ::close(wakeDescriptor_);
}

void ConnectionWatch::wake() {
  // The event descriptor keeps a count until it is read, so a wake that comes just before the poll
  // still ends it at once, and several wakes are drained by one read.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wakeDescriptor_, &one, sizeof one);
}

void ConnectionWatch::opened(Key connection, int socket, Clock::time_point deadline) {
  int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return;  // out of descriptors: the server's own inactivity time-out still applies
  {
    std::lock_guard lock(mutex_);
    // emplace() would leave an existing entry for this key as it is, so an old one has to go
    // first.
    retire(connection);
    entries_.emplace(connection, Entry{duplicate, deadline, std::nullopt, false});
  }
  wake();
}

void ConnectionWatch::setDeadline(Key connection, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(connection);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    // Once the client has hung up, a new deadline may shorten the time left but not extend it:
    // with a grace of 2 s, a deadline 60 s away becomes 2 s.
    entry.deadline = entry.hungUp ? std::min(deadline, hungUpDeadline(entry, Clock::now())) : deadline;
    entry.onHangup.reset();
  }
  wake();
}

ConnectionWatch::Clock::time_point ConnectionWatch::hungUpDeadline(const Entry& entry, Clock::time_point now) const {
  const Clock::time_point soon = now + hangupGrace_;
  return entry.deadline ? std::min(*entry.deadline, soon) : soon;
}

void ConnectionWatch::awaitHangup(Key connection, std::stop_source stop) {
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(connection);
    if (found == entries_.end()) return;
    found->second.deadline.reset();
    // A hangup already seen is no longer polled, so no later event would request this stop.
    // request_stop() runs the stop's callbacks on this thread with `mutex_` held; such a callback
    // must not call back into the watch.
    if (found->second.hungUp) stop.request_stop();
    else found->second.onHangup = std::move(stop);
  }
  wake();
}

void ConnectionWatch::closed(Key connection) {
  {
    std::lock_guard lock(mutex_);
    retire(connection);
  }
  wake();
}

void ConnectionWatch::retire(Key connection) {
  auto found = entries_.find(connection);
  if (found == entries_.end()) return;
  // Closed by the watch's thread between polls, so a number being polled is never handed out again.
  retired_.push_back(found->second.socket);
  entries_.erase(found);
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::sweep(Clock::time_point now) {
  for (int socket : retired_) ::close(socket);
  retired_.clear();
  std::optional<Clock::time_point> next;
  for (auto& [key, watched] : entries_) {
    int unread = 0;
    // Applies only to clients that hung up; a slow client that is still connected gets no
    // extension for unread bytes.
    if (watched.deadline && *watched.deadline <= now && watched.hungUp &&
        ::ioctl(watched.socket, FIONREAD, &unread) == 0 && unread > 0)
      watched.deadline = now + hangupGrace_;  // the loop has yet to read what the client sent before it left
    if (watched.deadline && *watched.deadline <= now) {
      // The server's loop then reads the end of the stream and closes the connection.
      ::shutdown(watched.socket, SHUT_RDWR);
      // Cleared so that the next sweeps do not shut the same socket down again.
      watched.deadline.reset();
    }
    if (watched.deadline) next = next ? std::min(*next, *watched.deadline) : *watched.deadline;
  }
  return next;
}

void ConnectionWatch::watch() {
  std::vector<pollfd> polled;
  std::vector<Key> keys;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next = sweep(now);
    // Slot 0 is the wake descriptor, with a null key to match, so `polled` and `keys` share their
    // indexes and connections start at 1.
    polled.assign(1, pollfd{wakeDescriptor_, POLLIN, 0});
    keys.assign(1, nullptr);
    for (const auto& [key, entry] : entries_) {
      // The hangup condition persists, so polling this socket again would return at once and keep
      // the thread spinning.
      if (entry.hungUp) continue;
      polled.push_back(pollfd{entry.socket, POLLRDHUP, 0});
      keys.push_back(key);
    }
    auto wait = kLongestPoll;
    // Rounded up: with 0.4 ms left, rounding down would poll with a wait of 0 again and again
    // until the deadline.
    if (next) wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next - now), std::chrono::milliseconds(0), kLongestPoll);
    lock.unlock();
    ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    uint64_t drained = 0;
    [[maybe_unused]] ssize_t got = ::read(wakeDescriptor_, &drained, sizeof drained);
    lock.lock();
    for (size_t i = 1; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      auto found = entries_.find(keys[i]);
      // The entry may have gone, or its key been reused by a new connection, while the lock was
      // released. The descriptor number settles it, since the polled duplicate is not closed
      // before the next sweep.
      if (found == entries_.end() || found->second.socket != polled[i].fd) continue;
      Entry& entry = found->second;
      entry.hungUp = true;
      if (entry.onHangup) {
        entry.onHangup->request_stop();
        entry.onHangup.reset();
      } else {
        entry.deadline = hungUpDeadline(entry, Clock::now());
      }
    }
  }
}

}  // namespace veltran::server
