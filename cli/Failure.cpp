/*
 * Gives commands one form of failure line on standard error and turns exceptions thrown by their
 * work into an exit status.
 */
#include <cstdio>
#include <exception>
#include <string>

#include "cli/Commands.h"

namespace veltran::cli {

void reportFailure(const std::string& subject, const std::string& cause) {
  std::fprintf(stderr, "veltran: %s: %s\n", subject.c_str(), cause.c_str());
}

void reportFailure(const std::string& cause) { std::fprintf(stderr, "veltran: %s\n", cause.c_str()); }

// Only exceptions derived from std::exception are caught; output that `work` printed before
// throwing stays printed.
int runReportingFailure(const std::string& subject, const std::function<void()>& work) {
  try {
    work();
    return kExitSuccess;
  } catch (const std::exception& error) {
    reportFailure(subject, error.what());
    return kExitFailure;
  }
}

}  // namespace veltran::cli
