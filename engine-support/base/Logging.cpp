/*
 * Turns numbers into text, carries finished log lines to their destination and produces the timing
 * and memory figures that get logged. The templates in the header filter and join the items, then
 * call deliver, which picks the callback or standard error. The callback sits behind a mutex,
 * while the level is a separate atomic.
 */
#include "engine-support/base/Logging.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace quorvane {
namespace {

template <typename F>
std::string describeFloating(F value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string text(buffer, end);
  // Whole numbers print without a point, so 3 becomes 3.0; a form with an exponent such as 1e+20
  // already reads as floating-point and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

bool tracingEnabled() {
  // The environment is read once, at the first call; later changes to the variable have no effect.
  static const bool enabled = std::getenv("VELTRAN_TRACE") != nullptr;
  return enabled;
}

}  // namespace

std::string describe(double value) { return describeFloating(value); }
std::string describe(float value) { return describeFloating(value); }

std::optional<Logging::LogLevel> Logging::levelFromRawValue(int rawValue) {
  if (rawValue < 1 || rawValue > 4) return std::nullopt;
  return static_cast<LogLevel>(rawValue);
}

Logging& Logging::shared() {
  static Logging* instance = new Logging();  // never destroyed: logging may run during exit
  return *instance;
}

void Logging::setLoggingCallback(Callback callback) {
  std::lock_guard guard(callbackMutex_);
  callback_ = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
}

bool Logging::hasLoggingCallback() const {
  std::lock_guard guard(callbackMutex_);
  return callback_ != nullptr;
}

void Logging::deliver(const std::string& text, LogType) {
  std::shared_ptr<const Callback> callback;
  {
    std::lock_guard guard(callbackMutex_);
    // Only the pointer is copied under the lock. The call happens after release, so a callback may
    // log or replace itself without deadlock, and the copy keeps it alive while it runs.
    callback = callback_;
  }
  if (callback) {
    (*callback)(text);
    return;
  }
  // The newline joins the text first so that the whole line goes out in one write.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string Logging::formatTimeWithPercentage(double time, double runs, double fullPipelineDuration) {
  double milliseconds = time * 1000;
  double perRun = runs > 0 ? milliseconds / runs : 0;
  // Both sides are in milliseconds here: 0.5 s over 2 runs in a 2000 ms pipeline gives 500 ms, 250
  // ms per run and 25%.
  double percentage = milliseconds / fullPipelineDuration * 100;
  char buffer[128];
  std::snprintf(buffer, sizeof(buffer), "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", milliseconds, runs,
                perRun, percentage);
  return buffer;
}

uint64_t Logging::getMemoryUsage() {
  std::ifstream statm("/proc/self/statm");
  uint64_t sizePages = 0, residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return 0;
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return 0;
  // The kernel counts in pages: 25600 resident pages of 4096 bytes give 100.
  return residentPages * static_cast<uint64_t>(pageSize) / 1048576;
}

void Logging::logCurrentMemoryUsage(const std::string& message) {
  // Checked before the message is built, so other levels skip reading /proc.
  if (shared().logLevel() != LogLevel::debug) return;
  debug(message + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
}

SignpostInterval Logging::beginSignpost(const char* name, const Signposter&) {
  return SignpostInterval{name, std::chrono::steady_clock::now()};
}

void Logging::endSignpost(const char* name, const SignpostInterval& interval, const Signposter& signposter) {
  if (!tracingEnabled()) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - interval.start).count();
  debug(std::string("[") + signposter.category + "] " + name + ":", ms, "ms");
}

}  // namespace quorvane
