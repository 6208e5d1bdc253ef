#include "engine/decoding/DecodingProgressWorker.h"

#include <exception>

#include "engine-support/base/Logging.h"
#include "engine/results/TextUtilities.h"

namespace veltran {

DecodingProgressWorker::DecodingProgressWorker(DecodingCallback callback,
                                               std::shared_ptr<const WhisperTokenizer> tokenizer,
                                               bool skipSpecialTokens,
                                               std::shared_ptr<quorvane::EarlyStopActor> earlyStop,
                                               quorvane::UUID windowId)
    : callback_(std::move(callback)),
      tokenizer_(std::move(tokenizer)),
      skipSpecialTokens_(skipSpecialTokens),
      earlyStop_(std::move(earlyStop)),
      windowId_(windowId),
      thread_([this] { run(); }) {}

DecodingProgressWorker::~DecodingProgressWorker() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DecodingProgressWorker::post(const std::vector<int>& tokens, float avgLogprob, const TranscriptionTimings& timings,
                                  bool mayStop) {
  {
    std::lock_guard lock(mutex_);
    pending_.tokens.assign(tokens.begin(), tokens.end());
    pending_.avgLogprob = avgLogprob;
    pending_.timings = timings;
    pending_.mayStop = mayStop;
    hasPending_ = true;
  }
  wake_.notify_one();
}

void DecodingProgressWorker::run() {
  Pending current;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return hasPending_ || finishing_; });
      if (!hasPending_) return;
      std::swap(current, pending_);
      hasPending_ = false;
    }
    deliver(current);
  }
}

void DecodingProgressWorker::deliver(const Pending& pending) {
  TranscriptionProgress progress;
  progress.timings = pending.timings;
  progress.tokens = pending.tokens;
  progress.avgLogprob = pending.avgLogprob;
  progress.compressionRatio = TextUtilities::compressionRatio(pending.tokens);
  if (skipSpecialTokens_) {
    const int specialTokenBegin = tokenizer_->specialTokens().specialTokenBegin;
    std::vector<int> textTokens;
    for (int token : pending.tokens)
      if (token < specialTokenBegin) textTokens.push_back(token);
    progress.text = tokenizer_->decode(textTokens);
  } else {
    progress.text = tokenizer_->decode(pending.tokens);
  }
  try {
    const std::optional<bool> proceed = callback_(progress);
    if (proceed == false && pending.mayStop) {
      quorvane::Logging::debug("Early stopping");
      earlyStop_->set(true, windowId_);
    }
  } catch (const std::exception& error) {
    quorvane::Logging::error(std::string("Progress callback failed: ") + error.what());
  }
}

}  // namespace veltran
