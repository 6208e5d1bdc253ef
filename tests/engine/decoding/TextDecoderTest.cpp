// TextDecoder's model side: dimension queries, predictLogits and prefillKVCache with and without models.
#include <gtest/gtest.h>

#include "engine/common/WhisperError.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/decoding/TextDecoderContextPrefill.h"
#include "support/ExpectError.h"
#include "support/TestModels.h"

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using veltran::WhisperError;

namespace {

// Gives each test its own temporary folder, model dimensions and a decoder with no model loaded.
// write() uses dims as they are at the time of the call, so a test that changes them must do so
// before it writes a model and must build its inputs from the same values.
class TextDecoderTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& kind) {
    return testmodels::writeModel(folder.path(), kind, dims, testmodels::randomWeights(kind, dims, 1));
  }
  // Builds the inputs for position 0 with nothing cached yet. The initialiser is positional, so
  // the arrays must keep the order of the struct's fields. E multiplies layers by state size
  // because the key and value caches hold all layers stacked in one dimension.
  veltran::TextDecoderMLMultiArrayInputType firstStep() const {
    const int E = dims.textLayer * dims.textState, S = dims.kvCache;
    auto make = [](std::vector<int> shape, MLMultiArrayDataType type) { return std::make_shared<MLMultiArray>(shape, type); };
    veltran::TextDecoderMLMultiArrayInputType inputs{
        std::make_shared<MLMultiArray>(MLMultiArray::from({2}, 1)), std::make_shared<MLMultiArray>(MLMultiArray::from({0}, 1)),
        make({1, E, 1, S}, MLMultiArrayDataType::float16), make({1, E, 1, S}, MLMultiArrayDataType::float16),
        make({1, S}, MLMultiArrayDataType::int32), make({1, dims.audioState, 1, dims.audioCtx}, MLMultiArrayDataType::float32),
        make({1, S}, MLMultiArrayDataType::float16)};
    // Only slot 0 is marked for update, and only the positions after it get the padding value.
    // Added to attention scores before a softmax, -10000 leaves those positions practically no
    // weight, and it still fits in a 16-bit float.
    inputs.kvCacheUpdateMask->data<int32_t>()[0] = 1;
    for (int p = 1; p < S; ++p) inputs.decoderKeyPaddingMask->data<quorvane::Float16>()[p] = quorvane::Float16(-10000.0f);
    return inputs;
  }
  testmodels::TempFolder folder;
  testmodels::Dimensions dims;
  veltran::TextDecoder decoder;
};

TEST_F(TextDecoderTest, WithoutModelsQueriesAreEmptyAndPredictionsYieldNothing) {
  EXPECT_EQ(decoder.logitsSize(), std::nullopt);
  EXPECT_EQ(decoder.kvCacheEmbedDim(), std::nullopt);
  EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), std::nullopt);
  EXPECT_EQ(decoder.windowSize(), std::nullopt);
  EXPECT_EQ(decoder.embedSize(), std::nullopt);
  EXPECT_FALSE(decoder.supportsWordTimestamps());
  auto output = decoder.predictLogits(firstStep());
  // Without a model the call succeeds with an output whose logits are null and whose cache is
  // empty, so callers must check the contents too. prefillKVCache differs and returns an empty
  // optional.
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->logits, nullptr);
  EXPECT_FALSE(output->cache.has_value());
  auto task = std::make_shared<MLMultiArray>(MLMultiArray::from({0}, 1));
  EXPECT_FALSE(decoder.prefillKVCache(task, task).has_value());
  // The wrong input type throws even though no model is loaded, so a missing model does not hide
  // this mistake.
  testsupport::expectError([&] { decoder.predictLogits(veltran::TextDecoderInputType(std::string("tokens"))); },
                           WhisperError::transcriptionFailed("Input must be TextDecoderMLMultiArrayInputType"));
}

TEST_F(TextDecoderTest, LoadedModelsAnswerQueriesAndPredict) {
  decoder.loadModel(write("text_decoder"), quorvane::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(decoder.logitsSize(), dims.vocab);
  EXPECT_EQ(decoder.kvCacheEmbedDim(), dims.textLayer * dims.textState);
  EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), dims.kvCache);
  EXPECT_EQ(decoder.windowSize(), dims.audioCtx);
  EXPECT_EQ(decoder.embedSize(), dims.audioState);
  EXPECT_TRUE(decoder.supportsWordTimestamps());

  auto output = decoder.predictLogits(veltran::TextDecoderInputType(firstStep()));
  // ASSERT guards the dereferences that follow.
  ASSERT_TRUE(output && output->logits && output->cache);
  EXPECT_EQ(output->logits->shape(), (std::vector<int>{1, 1, dims.vocab}));
  // The last dimension is 1: a prediction returns the cache entries for the new position only, not
  // the full cache of dims.kvCache positions.
  EXPECT_EQ(output->cache->keyCache->shape(), (std::vector<int>{1, dims.textLayer * dims.textState, 1, 1}));
  EXPECT_NE(output->cache->valueCache, nullptr);
  EXPECT_EQ(output->cache->alignmentWeights->shape(), (std::vector<int>{1, dims.audioCtx}));
  std::stop_source stop;
  // The stop is requested before the call, so the prediction must end with an exception and not
  // return a result.
  stop.request_stop();
  EXPECT_THROW(decoder.predictLogits(firstStep(), stop.get_token()), quorvane::MLCancellationError);

  // Prefilling uses a second model, attached to the decoder on its own; loading the text decoder
  // alone does not provide it.
  auto prefill = std::make_shared<veltran::TextDecoderContextPrefill>();
  prefill->loadModel(write("text_decoder_prefill"), quorvane::MLComputeUnits::cpuOnly);
  decoder.setPrefillData(prefill);
  auto cache = decoder.prefillKVCache(std::make_shared<MLMultiArray>(MLMultiArray::from({0}, 1)),
                                      std::make_shared<MLMultiArray>(MLMultiArray::from({dims.languageBegin}, 1)));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->keyCache->shape(), (std::vector<int>{1, dims.textLayer * dims.textState, 1, 3}));
  EXPECT_NE(cache->valueCache, nullptr);
  // The prefilled cache has keys and values but no alignment weights, so code that shares the
  // cache type must accept null here.
  EXPECT_EQ(cache->alignmentWeights, nullptr);

  // Unloading drops the prefill data as well as the decoder's own model, so both must be supplied
  // again before further use. The local prefill pointer still keeps its object alive.
  decoder.unloadModel();
  EXPECT_EQ(decoder.model(), nullptr);
  EXPECT_EQ(decoder.prefillData(), nullptr);
}

TEST_F(TextDecoderTest, ModelWithoutAlignmentHeadsDoesNotSupportWordTimestamps) {
  // The heads must be cleared before write(), because word timestamp support is read from the
  // model that gets loaded.
  dims.alignmentHeads.clear();
  decoder.loadModel(write("text_decoder"), quorvane::MLComputeUnits::all);
  EXPECT_FALSE(decoder.supportsWordTimestamps());
  auto output = decoder.predictLogits(firstStep());
  // Prediction still works and returns a cache; only its alignment weights are null.
  EXPECT_EQ(output->cache->alignmentWeights, nullptr);
}

}  // namespace
