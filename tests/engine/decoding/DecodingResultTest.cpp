/*
 * Pins the order in which DecodingFallback::make judges a decoding attempt: first token, silence,
 * compression ratio, then average log-probability. The first test that holds decides the verdict,
 * and nullopt means that none did.
 */
#include "engine/decoding/DecodingResult.h"

#include <limits>

#include <gtest/gtest.h>

namespace veltran {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(DecodingResultTest, FallbackVerdictsInOrder) {
  struct Row {
    const char* name;
    bool firstTokenTooLow;
    float noSpeechProb;
    float compressionRatio;
    float avgLogProb;
    std::optional<DecodingFallback> expected;
  };
  const DecodingFallback firstToken{true, "firstTokenLogProbThreshold"};
  // Silence carries false where the other three verdicts carry true, so a silent result has a
  // reason but a different flag.
  const DecodingFallback silence{false, "silence"};
  const DecodingFallback compression{true, "compressionRatioThreshold"};
  const DecodingFallback logProb{true, "logProbThreshold"};
  // The numbers are set against the default thresholds 0.6, 2.4 and -1.0. Values equal to them
  // trigger nothing, and NaN triggers nothing because every ordered comparison with it is false.
  const Row rows[] = {
      {"good attempt", false, 0.1f, 1.5f, -0.3f, std::nullopt},
      {"silence beats a high compression ratio", false, 0.9f, 3.0f, -0.3f, silence},
      {"first token beats silence", true, 0.9f, 3.0f, -2.0f, firstToken},
      {"compression beats log-probability", false, 0.1f, 3.0f, -2.0f, compression},
      {"low average log-probability", false, 0.1f, 1.5f, -2.0f, logProb},
      {"thresholds are strict", false, 0.6f, 2.4f, -1.0f, std::nullopt},
      {"not-a-number never holds", false, kNaN, kNaN, kNaN, std::nullopt},
      {"infinite compression ratio", false, 0.0f, std::numeric_limits<float>::infinity(), 0.0f, compression},
  };
  DecodingOptions options;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecodingFallback::make(options, row.firstTokenTooLow, row.noSpeechProb, row.compressionRatio,
                                     row.avgLogProb),
              row.expected);
  }
}

TEST(DecodingResultTest, AbsentThresholdsSkipTheirTests) {
  DecodingOptions options;
  options.compressionRatioThreshold.reset();
  options.logProbThreshold.reset();
  options.firstTokenLogProbThreshold.reset();
  options.noSpeechThreshold.reset();
  EXPECT_EQ(DecodingFallback::make(options, false, 1.0f, 100.0f, -100.0f), std::nullopt);
  // The caller passes the first-token result in as a bool, so clearing that threshold here does
  // not cancel it.
  auto verdict = DecodingFallback::make(options, true, 1.0f, 100.0f, -100.0f);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->fallbackReason, "firstTokenLogProbThreshold");
}

}  // namespace
}  // namespace veltran
