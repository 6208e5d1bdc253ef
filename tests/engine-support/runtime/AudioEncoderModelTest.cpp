// The audio encoder kind against the plain reference encoder, with 32- and 16-bit stored weights, on the
// exact float32 path and on the fast path (bfloat16 and 8-bit products where the CPU has them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "engine-support/runtime/MLModel.h"
#include "support/ReferenceWhisper.h"

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {

struct Path {
  quorvane::MLComputeUnits units;
  // bfloat16 keeps 8 significant bits: each product input is off by up to 2^-9. The layers' 8-bit
  // products (where the CPU has them) are off by up to half a step of 1/127 of the largest input:
  // measured 0.062 at most.
  double tolerance;
};
const Path kPaths[] = {{quorvane::MLComputeUnits::cpuOnly, 1e-4}, {quorvane::MLComputeUnits::cpuAndNeuralEngine, 1.2e-1}};

TEST(AudioEncoderModelTest, MatchesReferenceForFloatAndHalfWeights) {
  testmodels::Dimensions dims;
  for (auto [half, path] : {std::pair{false, kPaths[0]}, {true, kPaths[0]}, {false, kPaths[1]}, {true, kPaths[1]}}) {
    SCOPED_TRACE(std::string(half ? "F16 weights, " : "F32 weights, ") + quorvane::description(path.units));
    testmodels::TempFolder folder;
    auto weights = testmodels::randomWeights("audio_encoder", dims, 11);
    for (auto& tensor : weights) {
      tensor.half = half;
      if (half)  // the reference reads what the file holds
        for (auto& value : tensor.values) value = quorvane::Float16(value).toFloat();
    }
    auto model = quorvane::MLModel::load(testmodels::writeModel(folder.path(), "audio_encoder", dims, weights),
                                         {.computeUnits = path.units});

    auto mel = std::make_shared<MLMultiArray>(std::vector<int>{1, dims.nMels, 1, 2 * dims.audioCtx}, MLMultiArrayDataType::float32);
    std::mt19937 generator(12);
    std::uniform_real_distribution<float> values(-1.5f, 1.0f);
    std::vector<float> melValues(mel->count());
    for (auto& value : melValues) value = values(generator);
    std::copy(melValues.begin(), melValues.end(), mel->data<float>());

    auto output = model->prediction(quorvane::MLFeatureProvider({{"melspectrogram_features", mel}}), {})
                      .featureValue("encoder_output_embeds");
    ASSERT_EQ(output->shape(), (std::vector<int>{1, dims.audioState, 1, dims.audioCtx}));
    auto expected = testmodels::referenceEncoder(weights, dims, melValues);
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(output->data<float>()[i], expected[i], path.tolerance) << i;
      worst = std::max(worst, std::abs(output->data<float>()[i] - expected[i]));
    }
    std::printf("max |difference| %.3g\n", worst);
  }
}

}  // namespace
