/*
 * Carries segments from a transcription thread to a reader through a bounded queue. The thread's
 * window callback fills the queue and waits when it is full, next() empties it, and end() marks
 * the finish with or without an error. One mutex and one condition variable serve both directions,
 * so each side wakes the other after a change.
 */
#include "engine/SegmentStream.h"

#include "engine-support/kernels/ComputeThreads.h"
#include "engine-support/runtime/MLModel.h"

namespace veltran {

SegmentStream::SegmentStream(Veltran& engine, std::span<const float> audioArray, DecodingOptions options,
                             size_t capacity)
    : capacity_(capacity),
      thread_([this, &engine, audioArray, options = std::move(options)](std::stop_token stop) {
        // The options are moved into the closure because the thread outlives the constructor's
        // parameters.
        run(stop, engine, audioArray, options);
      }) {}

SegmentStream::~SegmentStream() { cancel(); }

void SegmentStream::run(std::stop_token stop, Veltran& engine, std::span<const float> audioArray,
                        const DecodingOptions& options) {
  quorvane::adoptComputeThreads();
  try {
    bool streamed = false;
    TranscriptionResults results =
        engine.transcribe(audioArray, options, nullptr,
                          [&](const std::vector<TranscriptionSegment>& found) {
                            streamed = true;
                            deliver(found, stop);
                          },
                          stop);
    // Chunked transcriptions report no windows; their results come whole, one per chunk, in order.
    if (!streamed)
      for (const auto& result : results) deliver(result->segments.get(), stop);
    end(nullptr);
  } catch (const quorvane::MLCancellationError&) {
    // A cancellation that was asked for counts as a normal finish; one that nobody requested here
    // reaches the reader as an error.
    end(stop.stop_requested() ? nullptr : std::current_exception());
  } catch (...) {
    end(std::current_exception());
  }
}

void SegmentStream::deliver(std::vector<TranscriptionSegment> segments, std::stop_token stop) {
  if (segments.empty()) return;
  std::unique_lock lock(mutex_);
  // False only when a stop was requested while the queue is still full. Ids are given after this
  // wait, so a dropped window uses none: windows of 3 and 2 segments get ids 0 to 2 and 3 to 4.
  if (!changed_.wait(lock, stop, [this] { return windows_.size() < capacity_; })) return;
  for (auto& segment : segments) segment.id = delivered_++;
  windows_.push_back(std::move(segments));
  changed_.notify_all();
}

void SegmentStream::end(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  error_ = std::move(error);
  changed_.notify_all();
}

SegmentStream::Next SegmentStream::next(std::vector<TranscriptionSegment>& segments, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !windows_.empty() || ended_; })) return Next::timedOut;
  // Checked before the end state, so queued windows are read before the finish or the error is
  // reported.
  if (!windows_.empty()) {
    segments = std::move(windows_.front());
    windows_.pop_front();
    changed_.notify_all();
    return Next::segments;
  }
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return Next::finished;
}

void SegmentStream::cancel() {
  if (thread_.joinable()) {
    // The stop request also wakes a deliver() that is waiting for room. The mutex is taken only
    // after the join, because the thread needs it in end(); holding it here would deadlock.
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  windows_.clear();
  error_ = nullptr;
}

}  // namespace veltran
