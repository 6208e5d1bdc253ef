/*
 * Checks the table of model variants and the detection of a variant from two model dimensions, the
 * vocabulary size and the encoder width. No model is loaded; the numbers are passed in directly,
 * and an unknown vocabulary is reported through the shared logger.
 */
#include "engine/models/ModelVariant.h"

#include <gtest/gtest.h>

#include "engine-support/base/Logging.h"

using namespace veltran;

TEST(ModelVariantTest, DescriptionsAndLanguageScope) {
  struct Case {
    ModelVariant variant;
    const char* description;
    bool multilingual;
  } cases[] = {
      {ModelVariant::tiny, "tiny", true},        {ModelVariant::tinyEn, "tiny.en", false},
      {ModelVariant::base, "base", true},        {ModelVariant::baseEn, "base.en", false},
      {ModelVariant::small, "small", true},      {ModelVariant::smallEn, "small.en", false},
      {ModelVariant::medium, "medium", true},    {ModelVariant::mediumEn, "medium.en", false},
      {ModelVariant::large, "large", true},      {ModelVariant::largev2, "large-v2", true},
      {ModelVariant::largev3, "large-v3", true},
  };
  // Has to stop the test on a mismatch, because the loop indexes both arrays with the same
  // counter.
  ASSERT_EQ(std::size(cases), kAllModelVariants.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(kAllModelVariants[i], cases[i].variant);
    EXPECT_EQ(description(cases[i].variant), cases[i].description);
    EXPECT_EQ(isMultilingual(cases[i].variant), cases[i].multilingual) << cases[i].description;
  }
}

// The vocabulary picks the family and the width the size within it. With 51864 or 51865 an
// unlisted width such as 640 falls back to the family's base model. With 51866 the width is
// ignored, so even 7 gives large-v3.
TEST(ModelVariantTest, DetectsTheVariantFromVocabularyAndEncoderWidth) {
  struct Case {
    int logits;
    int encoder;
    ModelVariant expected;
  } cases[] = {
      {51864, 384, ModelVariant::tinyEn},    {51864, 512, ModelVariant::baseEn},   {51864, 768, ModelVariant::smallEn},
      {51864, 1024, ModelVariant::mediumEn}, {51864, 1280, ModelVariant::baseEn},  {51864, 640, ModelVariant::baseEn},
      {51865, 384, ModelVariant::tiny},      {51865, 512, ModelVariant::base},     {51865, 768, ModelVariant::small},
      {51865, 1024, ModelVariant::medium},   {51865, 1280, ModelVariant::largev2}, {51865, 640, ModelVariant::base},
      {51866, 384, ModelVariant::largev3},   {51866, 1280, ModelVariant::largev3}, {51866, 7, ModelVariant::largev3},
  };
  for (const auto& c : cases) EXPECT_EQ(detectVariant(c.logits, c.encoder), c.expected) << c.logits << " " << c.encoder;
}

TEST(ModelVariantTest, UnknownVocabularyIsLoggedAndTreatedAsBase) {
  std::vector<std::string> lines;
  auto& logging = quorvane::Logging::shared();
  logging.setLogLevel(quorvane::Logging::LogLevel::error);
  logging.setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(detectVariant(50000, 512), ModelVariant::base);
  // The callback holds a reference to the local vector and must not outlive it.
  logging.setLoggingCallback({});
  EXPECT_EQ(lines, (std::vector<std::string>{"Unrecognized vocabulary size: 50000, defaulting to base variant"}));
}
