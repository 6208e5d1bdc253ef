#pragma once
// Logging is the one logger every line of the engine and its support library goes through. It filters
// by a process-wide level and hands each line to the host's callback when one is installed, otherwise
// to standard error. The level and the callback are meant to be set once, before work starts; logging
// itself may happen from any thread.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane {

// The printed form of one log item: texts as they are, booleans as true/false, floating-point numbers in
// their shortest round-trip form with ".0" on whole numbers (so 2.5 prints "2.5" and 3.0 prints "3.0").
std::string describe(double value);
std::string describe(float value);
inline std::string describe(bool value) { return value ? "true" : "false"; }
inline std::string describe(std::string_view value) { return std::string(value); }
inline std::string describe(const char* value) { return value ? std::string(value) : std::string("nil"); }
inline std::string describe(const std::string& value) { return value; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string describe(T value) {
  if constexpr (sizeof(T) == 1) return std::to_string(static_cast<int>(value));
  else return std::to_string(value);
}
template <typename T>
  requires requires(std::ostream& out, const T& v) { out << v; } &&
           (!std::is_arithmetic_v<T>) && (!std::is_convertible_v<T, std::string_view>)
std::string describe(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A named timing interval of a profiling logger. Without a tracing backend, begin and end only record
// the start time; with VELTRAN_TRACE set in the environment, end writes the interval's length at debug level.
struct SignpostInterval {
  const char* name = "";
  std::chrono::steady_clock::time_point start{};
};

// A profiling logger: one per pipeline stage, identified by subsystem and category.
struct Signposter {
  const char* subsystem;
  const char* category;
};

class Logging {
 public:
  enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
  enum class LogType { debug, info, error };
  using Callback = std::function<void(const std::string&)>;

  // Maps raw values 1 to 4 onto the levels; any other value gives none.
  static std::optional<LogLevel> levelFromRawValue(int rawValue);

  // The process-wide logger, created on first use.
  static Logging& shared();

  LogLevel logLevel() const { return level_.load(std::memory_order_relaxed); }
  void setLogLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  // Installs the callback; an empty function removes it, so lines go to standard error again.
  void setLoggingCallback(Callback callback);
  bool hasLoggingCallback() const;

  // Joins the items' printed forms with the separator and delivers the text (the terminator is not
  // appended): to the callback when one is installed, otherwise to standard error.
  template <typename... Items>
  void log(std::string_view separator, std::string_view terminator, LogType type, const Items&... items) {
    deliver(join(separator, items...), type);
  }

  // Level-filtered writers on the shared logger; every caller uses separator " " and terminator "\n".
  template <typename... Items>
  static void debug(const Items&... items) {
    if (shared().passes(LogLevel::debug)) shared().log(" ", "\n", LogType::debug, items...);
  }
  template <typename... Items>
  static void info(const Items&... items) {
    if (shared().passes(LogLevel::info)) shared().log(" ", "\n", LogType::info, items...);
  }
  template <typename... Items>
  static void error(const Items&... items) {
    if (shared().passes(LogLevel::error)) shared().log(" ", "\n", LogType::error, items...);
  }

  // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of time (seconds), runs and the full pipeline
  // duration (milliseconds); the per-run figure is 0 when runs is 0.
  static std::string formatTimeWithPercentage(double time, double runs, double fullPipelineDuration);
  // Resident memory of the process in whole megabytes; 0 when it cannot be read.
  static uint64_t getMemoryUsage();
  // At debug level: "<message> - Memory usage: <MB> MB".
  static void logCurrentMemoryUsage(const std::string& message);

  static SignpostInterval beginSignpost(const char* name, const Signposter& signposter);
  static void endSignpost(const char* name, const SignpostInterval& interval, const Signposter& signposter);

  // True when a line of the given severity passes the current level.
  bool passes(LogLevel severity) const {
    LogLevel current = logLevel();
    return current != LogLevel::none && static_cast<int>(severity) >= static_cast<int>(current);
  }

 private:
  Logging() = default;
  template <typename... Items>
  static std::string join(std::string_view separator, const Items&... items) {
    std::string text;
    bool first = true;
    ((text += (first ? std::string() : std::string(separator)), text += describe(items), first = false), ...);
    return text;
  }
  void deliver(const std::string& text, LogType type);

  std::atomic<LogLevel> level_{LogLevel::none};
  mutable std::mutex callbackMutex_;
  std::shared_ptr<const Callback> callback_;
};

}  // namespace quorvane
