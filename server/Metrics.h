#pragma once
// What the server has done since it started, for GET /metrics in the Prometheus text format: replies by
// status, seconds of audio transcribed and of transcribing, cancelled transcriptions; the queue's state
// comes in from its owner when the text is made. Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace veltran::server {

// The moment's gauges, read from their owners.
struct LoadFigures {
  size_t waiting = 0;  // requests in the queue
  size_t running = 0;  // transcriptions under way
  size_t modelsLoaded = 0;
};

class Metrics {
 public:
  void countReply(int status);
  // One finished transcription of `audioSeconds` that took `processingSeconds`.
  void addTranscription(double audioSeconds, double processingSeconds);
  void countCancelled();

  // Seconds one transcription took on average so far; 0 before the first.
  double averageProcessingSeconds() const;
  std::string prometheusText(const LoadFigures& load) const;

 private:
  mutable std::mutex mutex_;
  std::map<int, uint64_t> replies_;
  double audioSeconds_ = 0;
  double processingSeconds_ = 0;
  uint64_t transcriptions_ = 0;
  uint64_t cancelled_ = 0;
};

}  // namespace veltran::server
