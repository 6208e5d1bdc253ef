#pragma once
// Delivers a decoding run's progress to its callbacks off the token loop: the loop posts the tokens after
// each step and moves on at once; a single worker thread decodes the text, computes the figures and calls
// the window's callback, every report in the order posted (none merged or skipped), so a slow callback
// never holds decoding up. A callback answering false raises its window's flag in the early-stop store
// while that window runs; an exception it throws, of any type, is logged. One worker serves every window
// of a run (the decoder inputs own it); destruction delivers what is still queued and joins the thread,
// so callbacks never outlive the run. post() may be called from one thread at a time.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine-support/base/Locks.h"
#include "engine-support/base/UUID.h"
#include "engine/decoding/TextDecoding.h"

namespace veltran {

class DecodingProgressWorker {
 public:
  // What the reports of one window share.
  struct Window {
    DecodingCallback callback;
    std::shared_ptr<const WhisperTokenizer> tokenizer;
    bool skipSpecialTokens = false;
    std::shared_ptr<quorvane::EarlyStopActor> earlyStop;
    quorvane::UUID windowId;
  };

  DecodingProgressWorker() = default;
  ~DecodingProgressWorker();
  DecodingProgressWorker(const DecodingProgressWorker&) = delete;
  DecodingProgressWorker& operator=(const DecodingProgressWorker&) = delete;

  // Queues the progress after a step; holds a lock only to copy the tokens (into a recycled buffer, so
  // steady decoding allocates nothing). `mayStop` is false for forced prompt positions, where a stop
  // request is ignored. Starts the thread on first use.
  void post(const std::shared_ptr<const Window>& window, const std::vector<int>& tokens, float avgLogprob,
            const TranscriptionTimings& timings, bool mayStop);

 private:
  struct Report {
    std::shared_ptr<const Window> window;
    std::vector<int> tokens;
    float avgLogprob = 0;
    TranscriptionTimings timings;
    bool mayStop = false;
  };
  void run();
  static void deliver(const Report& report);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Report> queue_;
  std::vector<std::vector<int>> spareTokens_;  // buffers of delivered reports, reused by post()
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace veltran
