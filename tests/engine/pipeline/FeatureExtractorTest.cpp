// FeatureExtractor: dimension queries, failure texts and their order, cancellation, a loaded prediction.
#include <gtest/gtest.h>

#include "engine/common/WhisperError.h"
#include "engine/pipeline/FeatureExtractor.h"
#include "support/ExpectError.h"
#include "support/TestModels.h"

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using veltran::WhisperError;

namespace {

TEST(FeatureExtractorTest, WithoutModelNothingIsKnownAndCallsFail) {
  veltran::FeatureExtractor extractor;
  EXPECT_EQ(extractor.windowSamples(), std::nullopt);
  EXPECT_EQ(extractor.melCount(), std::nullopt);
  // The length does not matter here, since the call is expected to fail for want of a model.
  auto audio = std::make_shared<MLMultiArray>(std::vector<int>{3200}, MLMultiArrayDataType::float32);
  // The input check comes before the model check.
  testsupport::expectError([&] { extractor.logMelSpectrogram(std::any(std::string("not an array"))); },
                           WhisperError::audioProcessingFailed("FeatureExtractor input must be MLMultiArray"));
  testsupport::expectError([&] { extractor.logMelSpectrogram(std::any(audio)); },
                           WhisperError::modelsUnavailable("Models are unavailable"));
}

TEST(FeatureExtractorTest, LoadedModelAnswersQueriesPredictsAndHonoursCancellation) {
  testmodels::TempFolder folder;
  testmodels::Dimensions dims;
  auto path = testmodels::writeModel(folder.path(), "mel_spectrogram", dims,
                                     testmodels::randomWeights("mel_spectrogram", dims, 1));
  veltran::FeatureExtractor extractor;
  // A prewarming load leaves no model behind, so model() stays null until the plain load that
  // follows.
  extractor.loadModel(path, quorvane::MLComputeUnits::cpuOnly, /*prewarmMode=*/true);
  EXPECT_EQ(extractor.model(), nullptr);
  extractor.loadModel(path, quorvane::MLComputeUnits::cpuOnly);
  EXPECT_EQ(extractor.model()->configuration().computeUnits, quorvane::MLComputeUnits::cpuOnly);
  // Both answers must match the dimensions the model file was written with.
  EXPECT_EQ(extractor.windowSamples(), dims.samples());
  EXPECT_EQ(extractor.melCount(), dims.nMels);

  // Sized to the window the loaded model reports, so the prediction gets a full window.
  auto audio = std::make_shared<MLMultiArray>(std::vector<int>{dims.samples()}, MLMultiArrayDataType::float32);
  auto mel = veltran::multiArrayOf(extractor.logMelSpectrogram(audio));
  ASSERT_NE(mel, nullptr);
  // Two mel frames belong to each encoder position, hence 2 * audioCtx in the last dimension.
  EXPECT_EQ(mel->shape(), (std::vector<int>{1, dims.nMels, 1, 2 * dims.audioCtx}));

  std::stop_source stop;
  // Stop is requested before the call, with a model and an input that have just worked, so the
  // token alone causes the exception.
  stop.request_stop();
  EXPECT_THROW(extractor.logMelSpectrogram(audio, stop.get_token()), quorvane::MLCancellationError);
  extractor.unloadModel();
  // Unloading takes the query back to the answer it gives before the first load.
  EXPECT_EQ(extractor.melCount(), std::nullopt);
}

}  // namespace
