#pragma once
// Runs a window's progress callback off the decoding loop: the loop posts the tokens after each step and
// moves on; a single worker thread decodes the text, computes the figures and calls the callback. When
// the callback is slower than decoding, only the newest progress is delivered. A callback answering
// false sets the window's flag in the early-stop store. Owned by one decoding call; destruction delivers
// the last pending progress and joins the worker, so callbacks never outlive the call.

#include <condition_variable>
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
  DecodingProgressWorker(DecodingCallback callback, std::shared_ptr<const WhisperTokenizer> tokenizer,
                         bool skipSpecialTokens, std::shared_ptr<quorvane::EarlyStopActor> earlyStop,
                         quorvane::UUID windowId);
  ~DecodingProgressWorker();
  DecodingProgressWorker(const DecodingProgressWorker&) = delete;
  DecodingProgressWorker& operator=(const DecodingProgressWorker&) = delete;

  // Hands over the progress after a step; holds a lock only to copy the tokens. `mayStop` is false for
  // forced prompt positions, where a stop request is ignored.
  void post(const std::vector<int>& tokens, float avgLogprob, const TranscriptionTimings& timings, bool mayStop);

 private:
  struct Pending {
    std::vector<int> tokens;
    float avgLogprob = 0;
    TranscriptionTimings timings;
    bool mayStop = false;
  };
  void run();
  void deliver(const Pending& pending);

  DecodingCallback callback_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  bool skipSpecialTokens_;
  std::shared_ptr<quorvane::EarlyStopActor> earlyStop_;
  quorvane::UUID windowId_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Pending pending_;
  bool hasPending_ = false;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace veltran
