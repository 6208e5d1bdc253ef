// The text decoder and prefill kinds: a step against the reference loops, cache slices by hand, the
// cross-attention cache with a reused buffer or prepared ahead, concurrent callers and bad inputs.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine-support/runtime/MLModel.h"
#include "support/ExpectError.h"
#include "support/ReferenceWhisper.h"

using quorvane::Float16;
using quorvane::MLFeatureProvider;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {

// Finite on purpose: it lies inside the 16-bit float range of about ±65504, so converting the
// padding mask to half precision does not turn it into an infinity, while a softmax still gives a
// score lowered by 10000 no weight.
constexpr float kMasked = -10000.0f;

std::shared_ptr<MLMultiArray> array(std::vector<int> shape, MLMultiArrayDataType type) {
  return std::make_shared<MLMultiArray>(std::move(shape), type);
}

class TextDecoderModelTest : public ::testing::Test {
 protected:
  // Each call writes the weights into the fixture's one temporary folder and loads from there. A
  // test that wants a model without the projections of earlier predictions calls it again with the
  // same weights.
  std::shared_ptr<quorvane::MLModel> load(const std::vector<testmodels::Tensor>& weights,
                                          quorvane::MLComputeUnits units = quorvane::MLComputeUnits::all) {
    return quorvane::MLModel::load(testmodels::writeModel(folder.path(), "text_decoder", dims, weights),
                                   {.computeUnits = units});
  }

  // Inputs of the step at `position` over caches and an encoder output filled with seeded values.
  MLFeatureProvider stepInputs(int token, int position, uint32_t seed) {
    // E stacks the states of all decoder layers along one axis, and S is the number of token
    // positions a cache holds.
    const int E = dims.textLayer * dims.textState, S = dims.kvCache;
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    // Fills an input and leaves in `copy` the numbers the model will really see. A float16 target
    // is read back after the conversion, so the reference loops start from the rounded values and
    // the comparison does not count input rounding as a model error. The calls share one
    // generator, so their order (keys, values, encoder output) is part of what a seed means.
    auto fill = [&](MLMultiArray& target, std::vector<float>& copy) {
      copy.resize(target.count());
      for (auto& value : copy) value = values(generator);
      if (target.dataType() == MLMultiArrayDataType::float32) {
        std::copy(copy.begin(), copy.end(), target.data<float>());
      } else {
        quorvane::convertFloatToHalf(copy.data(), target.data<Float16>(), copy.size());
        quorvane::convertHalfToFloat(target.data<Float16>(), copy.data(), copy.size());
      }
    };
    MLFeatureProvider inputs;
    inputs.set("input_ids", std::make_shared<MLMultiArray>(MLMultiArray::from({token}, 1)));
    inputs.set("cache_length", std::make_shared<MLMultiArray>(MLMultiArray::from({position}, 1)));
    auto keys = array({1, E, 1, S}, MLMultiArrayDataType::float16), values16 = array({1, E, 1, S}, MLMultiArrayDataType::float16);
    fill(*keys, keyCache);
    fill(*values16, valueCache);
    auto encoderOutput = array({1, dims.audioState, 1, dims.audioCtx}, MLMultiArrayDataType::float32);
    fill(*encoderOutput, encoder);
    auto update = array({1, S}, MLMultiArrayDataType::int32);
    auto padding = array({1, S}, MLMultiArrayDataType::float16);
    updateMask.assign(static_cast<size_t>(S), 0);
    paddingMask.assign(static_cast<size_t>(S), kMasked);
    // The update mask marks the one slot this step writes, and the padding mask opens that slot
    // and those before it. With eight slots and position 3 they are 0 0 0 1 0 0 0 0 and four zeros
    // followed by four times kMasked. Both vectors are indexed without a check, so `position` must
    // lie in 0 to S - 1.
    updateMask[position] = 1;
    for (int p = 0; p <= position; ++p) paddingMask[p] = 0.0f;
    std::copy(updateMask.begin(), updateMask.end(), update->data<int32_t>());
    quorvane::convertFloatToHalf(paddingMask.data(), padding->data<Float16>(), paddingMask.size());
    inputs.set("key_cache", keys);
    inputs.set("value_cache", values16);
    inputs.set("kv_cache_update_mask", update);
    inputs.set("encoder_output_embeds", encoderOutput);
    inputs.set("decoder_key_padding_mask", padding);
    return inputs;
  }

  // Widens an output of whatever element type to float through valueAt(), so that 16-bit and
  // 32-bit outputs are compared by the same code. Widening a half to a float loses nothing.
  static std::vector<float> floats(const MLMultiArray& values) {
    std::vector<float> result(values.count());
    for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<float>(values.valueAt(i));
    return result;
  }

  testmodels::TempFolder folder;
  testmodels::Dimensions dims;
  // What the latest stepInputs() call put into its inputs, kept for the reference loops. Every
  // call overwrites these members, so a reference step has to be computed before the next inputs
  // are made.
  std::vector<float> keyCache, valueCache, encoder, paddingMask;
  std::vector<int> updateMask;
};

// Relative bounds per compute path: the fast one projects the encoder output in bfloat16 and reads the
// step's weights in 8 bits (measured: logits 0.033, caches 0.012).
struct Path {
  quorvane::MLComputeUnits units;
  double logits, caches;
};
// On the CPU-only path the cache bound is wider than the logits bound because those outputs are
// 16-bit: rounding to 11 significant bits alone can cost about 0.0005 of a value, more than 1e-4
// but less than 1e-3. The bounds of the other path are roughly twice the measured errors.
const Path kPaths[] = {{quorvane::MLComputeUnits::cpuOnly, 1e-4, 1e-3}, {quorvane::MLComputeUnits::all, 6e-2, 3e-2}};

TEST_F(TextDecoderModelTest, StepMatchesReferenceForFloatAndHalfWeights) {
  // Both weight widths run on both compute paths. Only the first pair spells out its type; the
  // braces after it are converted to that type.
  for (auto [half, path] : {std::pair{false, kPaths[0]}, {true, kPaths[0]}, {false, kPaths[1]}, {true, kPaths[1]}}) {
    SCOPED_TRACE(std::string(half ? "F16 weights, " : "F32 weights, ") + quorvane::description(path.units));
    auto weights = testmodels::randomWeights("text_decoder", dims, 21);
    for (auto& tensor : weights) {
      tensor.half = half;
      if (half)  // the reference reads what the file holds
        for (auto& value : tensor.values) value = Float16(value).toFloat();
    }
    auto model = load(weights, path.units);
    // The edges and one position between them: at 0 only the step's own slot is open, and at the
    // last slot nothing is masked any more.
    for (int position : {0, 3, dims.kvCache - 1}) {
      SCOPED_TRACE(position);
      // stepInputs() has to run before the reference step below, which reads the caches, masks and
      // encoder output that this call leaves in the fixture.
      auto outputs = model->prediction(stepInputs(17, position, 22 + position), {});
      auto expected = testmodels::referenceDecoderStep(weights, dims, 17, position, keyCache, valueCache, updateMask,
                                                       encoder, paddingMask);
      // The worst |actual − wanted| / (1 + |wanted|) of an output.
      auto check = [](const std::vector<float>& actual, const std::vector<double>& wanted, double tolerance) {
        // An ASSERT leaves only this lambda, which is enough to keep the loop from indexing past a
        // shorter output; the other outputs are still checked.
        ASSERT_EQ(actual.size(), wanted.size());
        double worst = 0;
        size_t at = 0;
        // Adding 1 to the divisor makes the error absolute near zero and relative for large
        // values: 0.01 instead of 0 counts as 0.01, and 9.5 instead of 9 counts as 0.5 / 10 =
        // 0.05. Only the worst element is reported, with its index.
        for (size_t i = 0; i < wanted.size(); ++i)
          if (double error = std::fabs(actual[i] - wanted[i]) / (1 + std::fabs(wanted[i])); error > worst) worst = error, at = i;
        EXPECT_LE(worst, tolerance) << "at " << at << ": " << actual[at] << " instead of " << wanted[at];
      };
      check(floats(*outputs.featureValue("logits")), expected.logits, path.logits);
      check(floats(*outputs.featureValue("key_cache_updates")), expected.keys, path.caches);  // 16-bit outputs
      check(floats(*outputs.featureValue("value_cache_updates")), expected.values, path.caches);
      check(floats(*outputs.featureValue("alignment_heads_weights")), expected.alignment, path.caches);
    }
  }
}

TEST_F(TextDecoderModelTest, ZeroWeightsGiveZeroLogitsAndUniformAlignment) {
  auto weights = testmodels::randomWeights("text_decoder", dims, 23);
  for (auto& tensor : weights) std::fill(tensor.values.begin(), tensor.values.end(), 0.0f);
  auto outputs = load(weights)->prediction(stepInputs(5, 2, 24), {});
  // With zero weights every token's score is a sum of zeros, so exact equality holds on the
  // default compute path too.
  for (float logit : floats(*outputs.featureValue("logits"))) EXPECT_EQ(logit, 0.0f);
  // Equal attention scores go through the softmax as equal shares, one part in audioCtx for each
  // encoder frame; the tolerance leaves room for rounding.
  for (float weight : floats(*outputs.featureValue("alignment_heads_weights")))
    EXPECT_NEAR(weight, 1.0f / static_cast<float>(dims.audioCtx), 1e-4f);
}

TEST_F(TextDecoderModelTest, CacheSlicesAreLayerMajor) {
  // With zero gains the normalised input is the LayerNorm bias; an identity key projection and a
  // value bias then make layer l's slices known: keys = 10 l + i, values = -(10 l + i).
  auto weights = testmodels::randomWeights("text_decoder", dims, 25);
  const int d = dims.textState;
  for (int l = 0; l < dims.textLayer; ++l) {
    const std::string prefix = "model.decoder.layers." + std::to_string(l) + ".";
    auto& gain = testmodels::find(weights, prefix + "self_attn_layer_norm.weight").values;
    auto& bias = testmodels::find(weights, prefix + "self_attn_layer_norm.bias").values;
    auto& keyProjection = testmodels::find(weights, prefix + "self_attn.k_proj.weight").values;
    // A zero gain removes the dependence on the token and on the random caches, so only the bias
    // written below reaches the projections.
    std::fill(gain.begin(), gain.end(), 0.0f);
    std::fill(keyProjection.begin(), keyProjection.end(), 0.0f);
    // With its matrix at zero, the value projection returns its bias alone, whatever its input is.
    std::fill(testmodels::find(weights, prefix + "self_attn.v_proj.weight").values.begin(),
              testmodels::find(weights, prefix + "self_attn.v_proj.weight").values.end(), 0.0f);
    for (int i = 0; i < d; ++i) {
      // Layer 1 and i = 3 give a bias of 13, which the identity matrix passes on as key 13 and the
      // value bias turns into -13. A slice stored under the wrong layer or in a different element
      // order therefore shows up as a wrong number.
      bias[i] = static_cast<float>(10 * l + i);
      keyProjection[i * d + i] = 1.0f;
      testmodels::find(weights, prefix + "self_attn.v_proj.bias").values[i] = -bias[i];
    }
  }
  auto outputs = load(weights)->prediction(stepInputs(1, 4, 26), {});
  auto keys = floats(*outputs.featureValue("key_cache_updates"));
  auto values = floats(*outputs.featureValue("value_cache_updates"));
  // One step returns only its own position: the last axis has length 1 and the layers follow each
  // other along the second, so element i of layer l is at l * d + i.
  ASSERT_EQ(outputs.featureValue("key_cache_updates")->shape(), (std::vector<int>{1, dims.textLayer * d, 1, 1}));
  for (int l = 0; l < dims.textLayer; ++l)
    for (int i = 0; i < d; ++i) {
      // Exact comparison works although the cache outputs are 16-bit, because a half represents
      // every integer up to 2048 exactly.
      EXPECT_EQ(keys[l * d + i], static_cast<float>(10 * l + i));
      EXPECT_EQ(values[l * d + i], -static_cast<float>(10 * l + i));
    }
}

TEST_F(TextDecoderModelTest, CrossAttentionIsRecomputedWhenTheSameBufferChanges) {
  auto weights = testmodels::randomWeights("text_decoder", dims, 27);
  auto model = load(weights);
  auto inputs = stepInputs(9, 2, 28);
  auto before = floats(*model->prediction(inputs, {}).featureValue("logits"));
  EXPECT_EQ(floats(*model->prediction(inputs, {}).featureValue("logits")), before);  // served from the cache

  auto encoderOutput = inputs.featureValue("encoder_output_embeds");
  // The array keeps its address and shape and only its contents change, so a cache that recognised
  // an encoder output by its buffer alone would answer with the old projection.
  for (size_t i = 0; i < encoderOutput->count(); ++i) encoderOutput->data<float>()[i] *= -0.5f;
  auto after = floats(*model->prediction(inputs, {}).featureValue("logits"));
  // The second model has never seen the old contents, so its logits show what a full recomputation
  // gives. Both models run the same path, hence the exact comparison.
  auto fresh = floats(*load(weights)->prediction(inputs, {}).featureValue("logits"));
  EXPECT_NE(after, before);
  EXPECT_EQ(after, fresh);
}

// prepareFor() projects the encoder output ahead, and the steps use that projection: a step after it
// gives what the lazy path gives, even though the contents were then overwritten behind the array's
// stamp (which only a step that projected afresh would see).
TEST_F(TextDecoderModelTest, AnEncoderOutputPreparedAheadGivesTheLazyPathsSteps) {
  auto weights = testmodels::randomWeights("text_decoder", dims, 37);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(quorvane::description(path.units));
    auto inputs = stepInputs(9, 2, 38);
    // The lazy result must be taken here, while the encoder output still holds its values; further
    // down the same array is overwritten with zeros.
    const auto lazy = load(weights, path.units)->prediction(inputs, {});

    auto model = load(weights, path.units);
    auto encoderOutput = inputs.featureValue("encoder_output_embeds");
    // The pointer is fetched before prepareFor() so that the overwrite below needs no further
    // data() call. The previous test changes the contents through data() and expects a new
    // projection; here the prepared one has to stay in use.
    float* contents = encoderOutput->data<float>();
    model->prepareFor(MLFeatureProvider({{"encoder_output_embeds", encoderOutput}}));
    // If the step projected the encoder output again it would now work on zeros and differ from
    // the lazy result.
    std::fill_n(contents, encoderOutput->count(), 0.0f);
    const auto prepared = model->prediction(inputs, {});
    for (const char* output : {"logits", "key_cache_updates", "value_cache_updates", "alignment_heads_weights"})
      EXPECT_EQ(floats(*prepared.featureValue(output)), floats(*lazy.featureValue(output))) << output;
  }
  auto model = load(weights);
  EXPECT_NO_THROW(model->prepareFor(MLFeatureProvider()));  // nothing to prepare
  // An encoder output of the wrong shape is refused by prepareFor() itself, before any step is
  // asked for.
  testsupport::expectErrorMentioning<std::runtime_error>(
      [&] { model->prepareFor(MLFeatureProvider({{"encoder_output_embeds", array({1, 2}, MLMultiArrayDataType::float32)}})); },
      "Input feature encoder_output_embeds has shape");
}

// Four callers, each with its own encoder output, share the model's projection cache (entries are found,
// moved to the front and evicted while other callers use them).
TEST_F(TextDecoderModelTest, ConcurrentCallersGetTheirOwnResults) {
  auto model = load(testmodels::randomWeights("text_decoder", dims, 29));
  std::vector<MLFeatureProvider> inputs{stepInputs(3, 1, 30), stepInputs(4, 5, 31), stepInputs(5, 2, 32),
                                        stepInputs(6, 0, 33)};
  std::vector<std::vector<float>> expected;
  // The expected logits come from the same model, one caller at a time, before any thread starts,
  // so a later difference can only come from the callers running together.
  for (const auto& input : inputs) expected.push_back(floats(*model->prediction(input, {}).featureValue("logits")));
  // Each thread writes just its own element, so the counters need no lock. The threads only count,
  // and the one expectation is checked after all of them have been joined.
  std::vector<int> mismatches(inputs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t caller = 0; caller < inputs.size(); ++caller)
    threads.emplace_back([&, caller] {
      for (int step = 0; step < 50; ++step)
        if (floats(*model->prediction(inputs[caller], {}).featureValue("logits")) != expected[caller]) ++mismatches[caller];
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(inputs.size(), 0));
}

TEST_F(TextDecoderModelTest, OutOfRangeTokenOrPositionIsAnError) {
  auto model = load(testmodels::randomWeights("text_decoder", dims, 32));
  auto expectError = [&](MLFeatureProvider inputs, const std::string& message) {
    testsupport::expectErrorMentioning<std::runtime_error>([&] { model->prediction(inputs, {}); }, message);
  };
  // The first invalid value is used: a vocabulary of 40 tokens ends at token 39.
  expectError(stepInputs(40, 0, 33), "Input feature input_ids holds token 40, outside the 40-token vocabulary");
  auto inputs = stepInputs(1, 0, 34);
  // Only cache_length is replaced. Asking stepInputs() for position 8 would make it write past the
  // end of its own masks before the model saw anything.
  inputs.set("cache_length", std::make_shared<MLMultiArray>(MLMultiArray::from({8}, 1)));
  expectError(inputs, "Input feature cache_length holds position 8, outside the decoder's 8 positions");
}

// Caches of another float width (a run-model user's float32 .npy files, say) are refused before any work
// starts, on the calling thread, rather than failing inside the thread team.
TEST_F(TextDecoderModelTest, InputsOfAnotherElementTypeAreAnErrorOnTheCallingThread) {
  auto model = load(testmodels::randomWeights("text_decoder", dims, 32));
  const int E = dims.textLayer * dims.textState, S = dims.kvCache;
  struct Case {
    const char* feature;
    std::vector<int> shape;
    MLMultiArrayDataType type;
    const char* message;
  };
  // Every case keeps the right shape and changes only the element type, so the shape check cannot
  // be what refuses it.
  const Case cases[] = {
      {"key_cache", {1, E, 1, S}, MLMultiArrayDataType::float32,
       "Input feature key_cache holds float32 elements, expected float16"},
      {"value_cache", {1, E, 1, S}, MLMultiArrayDataType::float32,
       "Input feature value_cache holds float32 elements, expected float16"},
      {"decoder_key_padding_mask", {1, S}, MLMultiArrayDataType::float32,
       "Input feature decoder_key_padding_mask holds float32 elements, expected float16"},
      {"kv_cache_update_mask", {1, S}, MLMultiArrayDataType::float16,
       "Input feature kv_cache_update_mask holds float16 elements, expected int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    // Fresh inputs for each case, so that the wrong array of the previous one does not stay in the
    // set and cause the error instead.
    auto inputs = stepInputs(1, 0, 35);
    inputs.set(c.feature, array(c.shape, c.type));
    testsupport::expectErrorMentioning<std::runtime_error>([&] { model->prediction(inputs, {}); }, c.message);
  }
  // Any float width stays accepted where the model converts: the encoder output.
  auto inputs = stepInputs(1, 0, 36);
  inputs.set("encoder_output_embeds", array({1, dims.audioState, 1, dims.audioCtx}, MLMultiArrayDataType::float16));
  EXPECT_NO_THROW(model->prediction(inputs, {}));
}

TEST(TextDecoderPrefillModelTest, ReturnsTheTaskAndLanguageSlice) {
  testmodels::TempFolder folder;
  testmodels::Dimensions dims;
  const int E = dims.textLayer * dims.textState;
  auto tables = testmodels::randomWeights("text_decoder_prefill", dims, 35);
  for (auto& table : tables)  // element value = row index (task × languages + language) + a small position code
    for (size_t i = 0; i < table.values.size(); ++i)
      table.values[i] = static_cast<float>(i / (E * 3)) + static_cast<float>(i % 3) * 0.25f;
  auto model = quorvane::MLModel::load(testmodels::writeModel(folder.path(), "text_decoder_prefill", dims, tables));
  auto predict = [&](int task, int language) {
    return model->prediction(MLFeatureProvider({{"task", std::make_shared<MLMultiArray>(MLMultiArray::from({task}, 1))},
                                                {"language", std::make_shared<MLMultiArray>(MLMultiArray::from({language}, 1))}}),
                             {});
  };
  // The language is passed as a token, counted from languageBegin, while the task is a plain
  // index. Task 1 with the third language selects row languageCount + 2.
  auto outputs = predict(1, dims.languageBegin + 2);
  auto keys = outputs.featureValue("key_cache_prefill");
  ASSERT_EQ(keys->shape(), (std::vector<int>{1, E, 1, 3}));
  const float row = static_cast<float>(1 * dims.languageCount + 2);
  for (int c = 0; c < E; ++c)
    for (int k = 0; k < 3; ++k) ASSERT_EQ(keys->valueAt(static_cast<size_t>(c * 3 + k)), row + 0.25f * k);
  EXPECT_EQ(outputs.featureValue("value_cache_prefill")->valueAt(0), row);
  // One past the last language, then one past the last task: each call has a single bad input, so
  // both range checks are exercised separately.
  EXPECT_THROW(predict(0, dims.languageBegin + dims.languageCount), std::runtime_error);
  EXPECT_THROW(predict(2, dims.languageBegin), std::runtime_error);
}

}  // namespace
