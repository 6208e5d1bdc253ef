/*
 * Maps the level names to the shared logger's levels and switches logging off until the option is
 * parsed.
 */
#include "cli/LogLevelOption.h"

#include <map>
#include <string>

#include "engine-support/base/Logging.h"

namespace veltran::cli {

using quorvane::Logging;

void addLogLevelOption(CLI::App& app) {
  // Static because the callback below uses it during parsing, after this function has returned.
  static const std::map<std::string, Logging::LogLevel> levels = {{"debug", Logging::LogLevel::debug},
                                                                  {"info", Logging::LogLevel::info},
                                                                  {"error", Logging::LogLevel::error},
                                                                  {"none", Logging::LogLevel::none}};
  // The callback runs only when the option is given, so the default has to be set here.
  Logging::shared().setLogLevel(Logging::LogLevel::none);
  app.add_option_function<std::string>(
         "--log-level", [](const std::string& level) { Logging::shared().setLogLevel(levels.at(level)); },
         "engine log lines on standard error: debug, info, error or none (default)")
      ->check(CLI::IsMember({"debug", "info", "error", "none"}));
}

}  // namespace veltran::cli
