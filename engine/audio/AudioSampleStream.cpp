/*
 * Passes arrays from a producer to a waiting consumer through a queue, with one mutex guarding the
 * queue, the end flag, the failure and the cancel handler. yield() and finish() change that state
 * and then wake next(), which empties the queue before it reports the end. Once the stream has
 * ended, further yield() and finish() calls do nothing.
 */
#include "engine/audio/AudioSampleStream.h"

namespace veltran {

std::optional<std::vector<float>> AudioSampleStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !arrays_.empty() || ended_; });
  if (!arrays_.empty()) {
    std::vector<float> samples = std::move(arrays_.front());
    arrays_.pop_front();
    return samples;
  }
  // The failure is taken out as it is thrown, so a later call returns nothing.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::nullopt;
}

void AudioSampleStream::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrays_.clear();
    handler = std::exchange(cancelHandler_, nullptr);
  }
  changed_.notify_all();
  // Runs after the lock is released, so the handler may call finish() on this stream without
  // deadlock.
  if (handler) handler();
}

void AudioSampleStream::yield(std::vector<float> samples) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    arrays_.push_back(std::move(samples));
  }
  changed_.notify_all();
}

void AudioSampleStream::finish(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    failure_ = failure;
  }
  changed_.notify_all();
}

void AudioSampleStream::setCancelHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  cancelHandler_ = std::move(handler);
}

}  // namespace veltran
