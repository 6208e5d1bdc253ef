// AudioEncoder: dimension queries, failure texts and their order, cancellation, a loaded prediction.
#include <gtest/gtest.h>

#include "engine/common/WhisperError.h"
#include "engine/pipeline/AudioEncoder.h"
#include "support/ExpectError.h"
#include "support/TestModels.h"

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using veltran::WhisperError;

namespace {

// The encoder here has no model, yet the std::any holding an int is refused for its type, so the
// type check comes before the model check. The second input has to be a real MLMultiArray to get
// as far as the missing-model error.
TEST(AudioEncoderTest, FailureTextsComeInOrderAndQueriesNeedAModel) {
  veltran::AudioEncoder encoder;
  EXPECT_EQ(encoder.embedSize(), std::nullopt);
  EXPECT_EQ(encoder.sequenceLength(), std::nullopt);
  testsupport::expectError([&] { encoder.encodeFeatures(std::any(42)); },
                            WhisperError::audioProcessingFailed("AudioEncoder input must be MLMultiArray"));
  auto spectrogram = std::make_shared<MLMultiArray>(std::vector<int>{1}, MLMultiArrayDataType::float32);
  testsupport::expectError([&] { encoder.encodeFeatures(std::any(spectrogram)); },
                           WhisperError::modelsUnavailable("Models are unavailable"));
}

TEST(AudioEncoderTest, LoadedModelEncodesAndHonoursCancellation) {
  testmodels::TempFolder folder;
  testmodels::Dimensions dims;
  veltran::AudioEncoder encoder;
  encoder.loadModel(testmodels::writeModel(folder.path(), "audio_encoder", dims,
                                           testmodels::randomWeights("audio_encoder", dims, 1)),
                    quorvane::MLComputeUnits::all);
  EXPECT_EQ(encoder.embedSize(), dims.audioState);
  EXPECT_EQ(encoder.sequenceLength(), dims.audioCtx);
  // The input is laid out as {1, mels, 1, frames} and has two frames for each output position, so
  // 2 * audioCtx frames come out as audioCtx embeddings of audioState values.
  auto mel = std::make_shared<MLMultiArray>(std::vector<int>{1, dims.nMels, 1, 2 * dims.audioCtx}, MLMultiArrayDataType::float32);
  auto embeddings = veltran::multiArrayOf(encoder.encodeFeatures(mel));
  ASSERT_NE(embeddings, nullptr);
  EXPECT_EQ(embeddings->shape(), (std::vector<int>{1, dims.audioState, 1, dims.audioCtx}));
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing. The same
  // encoder and input succeeded above, which leaves the token as the only cause of the exception.
  stop.request_stop();
  EXPECT_THROW(encoder.encodeFeatures(mel, stop.get_token()), quorvane::MLCancellationError);
}

}  // namespace
