#pragma once
// A SegmentStream runs one transcription of an array on a thread of its own and hands its segments to
// one reader window by window, as they are found. Between the two sits a queue of at most `capacity`
// windows: a reader that falls behind makes the transcription wait, so an abandoned stream stops
// costing anything after a few windows. With voice-activity chunking the chunks are transcribed side by
// side and their segments arrive together at the end, on the whole array's timeline. Segment ids count
// the stream's segments from 0. cancel() (or destruction) stops the transcription and waits for its
// thread. The engine and the samples are borrowed and must outlive the stream; next() and cancel() are
// for one reader thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "engine/Veltran.h"

namespace veltran {

class SegmentStream {
 public:
  static constexpr size_t kDefaultCapacity = 2;

  // Starts the transcription. Requires: capacity >= 1.
  SegmentStream(Veltran& engine, std::span<const float> audioArray, DecodingOptions options,
                size_t capacity = kDefaultCapacity);
  ~SegmentStream();
  SegmentStream(const SegmentStream&) = delete;
  SegmentStream& operator=(const SegmentStream&) = delete;

  enum class Next { segments, finished, timedOut };

  // Waits up to `timeout` for the next window's segments and moves them, never empty, into `segments`
  // (Next::segments). Next::finished once the transcription has ended and every segment was read;
  // Next::timedOut when nothing came in time. After the segments found before it, rethrows the error
  // that ended the transcription (WhisperError, model errors), once.
  Next next(std::vector<TranscriptionSegment>& segments, std::chrono::milliseconds timeout);

  // Stops the transcription and waits for its thread; segments not yet read are dropped. Later calls,
  // and next() afterwards, find it finished.
  void cancel();

 private:
  void run(std::stop_token stop, Veltran& engine, std::span<const float> audioArray, const DecodingOptions& options);
  // Queues one window's segments, numbered on, waiting while the queue is full; drops them once stopped.
  void deliver(std::vector<TranscriptionSegment> segments, std::stop_token stop);
  void end(std::exception_ptr error);

  const size_t capacity_;
  std::mutex mutex_;  // guards everything below but the thread
  std::condition_variable_any changed_;
  std::deque<std::vector<TranscriptionSegment>> windows_;
  int64_t delivered_ = 0;  // segments queued so far
  bool ended_ = false;
  std::exception_ptr error_;
  std::jthread thread_;  // last: it starts once the rest exists
};

}  // namespace veltran
