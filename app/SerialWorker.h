#pragma once
// SerialWorker runs jobs one after another on a thread of its own, in the order they were posted.
// Destroying it asks the running job to stop (through its stop token), drops the jobs still waiting
// and joins the thread. post() may be called from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace parlavo {

class SerialWorker {
 public:
  using Job = std::function<void(std::stop_token)>;

  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(Job job);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::jthread thread_;  // last: started after, and joined before, the members it uses
};

}  // namespace parlavo
