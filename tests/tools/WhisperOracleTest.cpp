// Runs the NumPy oracle (tests/oracle/whisper_oracle.py) on its own invariants and on generated models.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tools/TestModelGenerator.h"
#include "tools/TestVariants.h"

using namespace veltran::tools;
using namespace veltran::tools::test_support;
namespace fs = std::filesystem;

namespace {

const fs::path kOracle = fs::path(VELTRAN_SOURCE_DIR) / "tests/oracle/whisper_oracle.py";

// Runs the oracle with the arguments; returns its exit status and what it printed.
std::pair<int, std::string> runOracle(const std::string& arguments) {
  std::string command = std::string(VELTRAN_TEST_PYTHON) + " " + kOracle.string() + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, "cannot start " + command};
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

TEST(WhisperOracle, SelfCheckHoldsOnAGeneratedMicroModel) {
  fs::path root = freshFolder("oracle-selfcheck");
  TestModelOptions options;
  options.seed = 11;
  generateTestModel(root / "variant", options);
  auto [status, output] = runOracle("selfcheck " + (root / "variant").string());
  EXPECT_EQ(status, 0) << output;
}
