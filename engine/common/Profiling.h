#pragma once
// The engine's profiling loggers: one signposter per instrumented pipeline stage. Interval names are
// "EncodeAudio", "ExtractAudioFeatures", "TranscribeAudio" and "Decode".

#include "engine-support/base/Logging.h"

namespace veltran::profiling {

const quorvane::Signposter& audioEncoding();     // category "AudioEncoding"
const quorvane::Signposter& featureExtractor();  // category "FeatureExtractor"
const quorvane::Signposter& transcribeTask();    // category "TranscribeTask"

// Ends its interval on every path out of a scope, the failing ones included.
class ScopedSignpost {
 public:
  ScopedSignpost(const char* name, const quorvane::Signposter& signposter)
      : name_(name), signposter_(signposter), interval_(quorvane::Logging::beginSignpost(name, signposter)) {}
  ~ScopedSignpost() { quorvane::Logging::endSignpost(name_, interval_, signposter_); }
  ScopedSignpost(const ScopedSignpost&) = delete;
  ScopedSignpost& operator=(const ScopedSignpost&) = delete;

 private:
  const char* name_;
  const quorvane::Signposter& signposter_;
  quorvane::SignpostInterval interval_;
};

}  // namespace veltran::profiling
