#pragma once
// AudioSampleStream carries the sample arrays of live capture, in order and unbounded, from the capture
// thread (the producer) to one consumer. The producer ends it with finish(), optionally with a failure;
// the consumer ends it with cancel(), which runs the cancel handler once (live capture stops there).
// Dropping the stream without cancel() does not stop capture. Thread-safe.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

namespace veltran {

class AudioSampleStream {
 public:
  AudioSampleStream() = default;
  AudioSampleStream(const AudioSampleStream&) = delete;
  AudioSampleStream& operator=(const AudioSampleStream&) = delete;

  // The next array, waiting for one; nothing once the stream has ended and is drained. Throws the failure
  // the stream was finished with, after the arrays before it.
  std::optional<std::vector<float>> next();
  // Ends the stream from the consumer's side: drops waiting arrays and runs the cancel handler once.
  void cancel();

  // Producer side. yield() after the end is ignored.
  void yield(std::vector<float> samples);
  void finish(std::exception_ptr failure = nullptr);
  // Called on the consumer's thread by the first cancel().
  void setCancelHandler(std::function<void()> handler);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> arrays_;
  bool ended_ = false;
  std::exception_ptr failure_;
  std::function<void()> cancelHandler_;
};

}  // namespace veltran
