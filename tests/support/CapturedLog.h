#pragma once
// Captures the lines the shared logger delivers while in scope, at a chosen level. On leaving the scope
// the callback is removed and the level goes back to none. Tests that capture must not run in parallel
// within one process (GoogleTest runs a binary's tests one at a time).

#include <mutex>
#include <string>
#include <vector>

#include "engine-support/base/Logging.h"

namespace veltran::testing {

class CapturedLog {
 public:
  explicit CapturedLog(quorvane::Logging::LogLevel level = quorvane::Logging::LogLevel::debug) {
    quorvane::Logging::shared().setLogLevel(level);
    quorvane::Logging::shared().setLoggingCallback([this](const std::string& line) {
      std::lock_guard guard(mutex_);
      lines_.push_back(line);
    });
  }
  ~CapturedLog() {
    quorvane::Logging::shared().setLoggingCallback(nullptr);
    quorvane::Logging::shared().setLogLevel(quorvane::Logging::LogLevel::none);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace veltran::testing
