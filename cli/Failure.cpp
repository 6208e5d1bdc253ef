#include <cstdio>
#include <string>

#include "cli/Commands.h"

namespace veltran::cli {

void reportFailure(const std::string& subject, const std::string& cause) {
  std::fprintf(stderr, "veltran: %s: %s\n", subject.c_str(), cause.c_str());
}

void reportFailure(const std::string& cause) { std::fprintf(stderr, "veltran: %s\n", cause.c_str()); }

}  // namespace veltran::cli
