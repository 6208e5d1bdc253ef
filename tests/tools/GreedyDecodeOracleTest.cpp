// The engine's greedy decoding loop on a generated micro model chooses the same tokens as the NumPy
// oracle's greedy decode (tests/oracle/whisper_oracle.py greedy) over the same encoder output.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <sys/wait.h>

#include "engine-support/runtime/Npy.h"
#include "engine/decoding/TextDecoder.h"
#include "tools/SpecialTokensTokenizer.h"
#include "tools/TestModelGenerator.h"
#include "tools/TestVariants.h"

using namespace veltran;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
namespace fs = std::filesystem;

namespace {

constexpr int kSteps = 8;

// Merges standard error into the output, so that a Python traceback appears in the assertion
// message. The status is the exit code, or -1 when the command could not be started or was ended
// by a signal.
std::string runCommand(const std::string& command, int& status) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  if (!pipe) {
    status = -1;
    return output;
  }
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

}  // namespace

// One random encoder output goes to the engine in memory and to the oracle as an .npy file, and
// the tokens each side chooses after the same prompt are compared. The oracle is asked for as many
// tokens as the engine kept.
TEST(GreedyDecodeOracle, EngineAndOracleChooseTheSameTokens) {
  const fs::path root = veltran::tools::test_support::freshFolder("greedy-oracle");
  veltran::tools::TestModelOptions options;
  options.seed = 5;
  veltran::tools::generateTestModel(root / "variant", options);

  TextDecoder decoder;
  decoder.loadModel(root / "variant/TextDecoder.mlmodelc", quorvane::MLComputeUnits::cpuOnly);
  decoder.setTokenizer(std::make_shared<tools::SpecialTokensTokenizer>());
  decoder.setIsModelMultilingual(true);

  // Encoder output with enough structure to steer the decoder; stored in half precision, as the
  // encoder's output is, so both sides read identical values.
  auto encoder = std::make_shared<MLMultiArray>(std::vector<int>{1, *decoder.embedSize(), 1, *decoder.windowSize()},
                                                MLMultiArrayDataType::float16);
  std::mt19937 engine(9);
  std::normal_distribution<float> normal(0, 1);
  for (size_t i = 0; i < encoder->count(); ++i) encoder->setValue(i, normal(engine));
  const fs::path encoderFile = root / "encoder.npy";
  quorvane::Npy::write(encoderFile, *encoder);

  DecodingOptions decoding;
  // The oracle command receives just the model, encoder output, prompt, token count and 50257, so
  // the engine's prefill cache and thresholds are turned off here.
  decoding.usePrefillCache = false;
  decoding.withoutTimestamps = true;
  decoding.firstTokenLogProbThreshold.reset();
  decoding.compressionRatioThreshold.reset();
  auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({50258}), decoding);
  const std::vector<int> prompt = inputs->initialPrompt();
  // The length counts the prompt too: a prompt of 4 tokens gives 4 + 8 - 1 = 11.
  decoding.sampleLength = static_cast<int64_t>(prompt.size()) + kSteps - 1;
  GreedyTokenSampler sampler(0, 50257, decoding);
  auto result = decoder.decodeText(AudioEncoderOutputType(encoder), *inputs, sampler, decoding);

  // The result begins with the prompt, which the oracle does not repeat, so it is skipped before
  // comparing.
  std::vector<int> engineTokens(result.tokens.begin() + static_cast<std::ptrdiff_t>(prompt.size()), result.tokens.end());
  // A trailing 50257, the id also given to the sampler and the oracle, is not part of the
  // comparison.
  if (!engineTokens.empty() && engineTokens.back() == 50257) engineTokens.pop_back();
  // With no tokens left the oracle would be asked for none, and two empty lists would agree
  // without testing anything.
  ASSERT_FALSE(engineTokens.empty());

  std::ostringstream promptText;
  // Joined by commas without spaces, the prompt stays a single shell argument: {50258, 50259}
  // becomes 50258,50259.
  for (size_t i = 0; i < prompt.size(); ++i) promptText << (i ? "," : "") << prompt[i];
  int status = 0;
  const std::string output = runCommand(std::string(VELTRAN_TEST_PYTHON) + " " + VELTRAN_SOURCE_DIR +
                                            "/tests/oracle/whisper_oracle.py greedy " + (root / "variant").string() +
                                            " " + encoderFile.string() + " " + promptText.str() + " " +
                                            std::to_string(engineTokens.size()) + " 50257",
                                        status);
  ASSERT_EQ(status, 0) << output;
  std::istringstream parsed(output);
  std::vector<int> oracleTokens;
  for (int token; parsed >> token;) oracleTokens.push_back(token);
  EXPECT_EQ(engineTokens, oracleTokens) << "oracle said: " << output;
}
