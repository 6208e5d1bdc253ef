/*
 * Carries progress reports from the token loop to the window callbacks through a queue guarded by
 * one mutex. post() fills a report and wakes the thread, run() takes reports from the front one at
 * a time, and deliver() builds the progress and calls back with the lock released. Token buffers
 * circulate: run() hands back a finished one for post() to refill.
 */
#include "engine/decoding/DecodingProgressWorker.h"

#include <exception>

#include "engine-support/base/Logging.h"
#include "engine/results/TextUtilities.h"

namespace veltran {

DecodingProgressWorker::~DecodingProgressWorker() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the change cannot fall between the worker's test of its wait
    // condition and its going to sleep, which would lose the wake-up and hang the join.
    finishing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DecodingProgressWorker::post(const std::shared_ptr<const Window>& window, const std::vector<int>& tokens,
                                  float avgLogprob, const TranscriptionTimings& timings, bool mayStop) {
  {
    std::lock_guard lock(mutex_);
    Report& report = queue_.emplace_back();
    if (!spareTokens_.empty()) {
      report.tokens = std::move(spareTokens_.back());
      spareTokens_.pop_back();
    }
    report.window = window;
    report.tokens.assign(tokens.begin(), tokens.end());
    report.avgLogprob = avgLogprob;
    report.timings = timings;
    report.mayStop = mayStop;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void DecodingProgressWorker::run() {
  Report current;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // Skipped on the first pass, when no buffer exists yet. Dropping the window before waiting
      // keeps an idle worker from holding its callback and tokenizer alive.
      if (current.tokens.capacity() > 0) spareTokens_.push_back(std::move(current.tokens));
      current.window.reset();
      wake_.wait(lock, [&] { return !queue_.empty() || finishing_; });
      // An empty queue here means finishing_ is set; testing the queue rather than the flag lets
      // reports still waiting go out first.
      if (queue_.empty()) return;
      current = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(current);
  }
}

void DecodingProgressWorker::deliver(const Report& report) {
  const Window& window = *report.window;
  TranscriptionProgress progress;
  progress.timings = report.timings;
  progress.tokens = report.tokens;
  progress.avgLogprob = report.avgLogprob;
  progress.compressionRatio = TextUtilities::compressionRatio(report.tokens);
  if (window.skipSpecialTokens) {
    const int specialTokenBegin = window.tokenizer->specialTokens().specialTokenBegin;
    std::vector<int> textTokens;
    for (int token : report.tokens)
      if (token < specialTokenBegin) textTokens.push_back(token);
    progress.text = window.tokenizer->decode(textTokens);
  } else {
    progress.text = window.tokenizer->decode(report.tokens);
  }
  try {
    const std::optional<bool> proceed = window.callback(progress);
    // After its window ended the request has nothing left to stop.
    if (proceed == false && report.mayStop && window.earlyStop->raise(window.windowId))
      quorvane::Logging::debug("Early stopping");
  } catch (const std::exception& error) {
    quorvane::Logging::error(std::string("Progress callback failed: ") + error.what());
  } catch (...) {
    quorvane::Logging::error("Progress callback failed with an exception that is not a std::exception");
  }
}

}  // namespace veltran
