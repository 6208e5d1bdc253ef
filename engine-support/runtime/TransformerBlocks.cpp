/*
 * Loads the attention and MLP weights of a transformer block and runs its MLP step. The load
 * functions read named float tensors under a prefix and pass weight matrices through
 * prepareLinearWeights at a chosen precision, so apply code works on ready-made Linear and
 * LayerNorm values. The MLP adds its output onto x in place, working through the rows in blocks
 * that reuse one hidden buffer. prepareMlp and applyMlp must agree on block sizes, activation and
 * result mode, so change them together.
 */
#include "engine-support/runtime/TransformerBlocks.h"

#include <algorithm>
#include <cstring>

#include "engine-support/runtime/WeightPreparation.h"

namespace quorvane::runtime {

constexpr size_t kMlpRatio = 4;
// Rows per pass through fc1, GELU, fc2: each pass repacks both weights for the product kernels, and its
// hidden rows should stay near the core; 384 measured fastest on tiny, base and small (128 to 1500 tried).
constexpr size_t kMlpRowBlock = 384;

// Returns the weight as out rows of in values, then the bias, which is empty when bias is false.
std::pair<std::vector<float>, std::vector<float>> loadLinearFloats(const SafetensorsFile& weights,
                                                                   const std::string& prefix, size_t out, size_t in,
                                                                   bool bias) {
  auto weight = weights.floats(prefix + ".weight", {static_cast<int64_t>(out), static_cast<int64_t>(in)});
  if (!bias) return {std::move(weight), {}};
  return {std::move(weight), weights.floats(prefix + ".bias", {static_cast<int64_t>(out)})};
}

kernels::Linear loadLinear(const SafetensorsFile& weights, PreparedWeights& prepared, const std::string& prefix,
                           size_t out, size_t in, bool bias, Precision precision) {
  const std::vector<int64_t> shape{static_cast<int64_t>(out), static_cast<int64_t>(in)};
  // The lambda defers reading the floats until prepareLinearWeights calls it. It captures locals
  // by reference, so it must not outlive this call.
  auto converted = prepareLinearWeights(prepared, prefix + ".weight", out, in, precision,
                                        [&] { return weights.floats(prefix + ".weight", shape); });
  return {std::move(converted), bias ? weights.floats(prefix + ".bias", {shape[0]}) : std::vector<float>{}, out, in};
}

kernels::LayerNorm loadLayerNorm(const SafetensorsFile& weights, const std::string& prefix, size_t width) {
  const std::vector<int64_t> shape{static_cast<int64_t>(width)};
  return {weights.floats(prefix + ".weight", shape), weights.floats(prefix + ".bias", shape)};
}

// Fuses the query, key and value projections into one Linear with 3 * width outputs, so a single
// product yields all three.
AttentionWeights loadSelfAttention(const SafetensorsFile& weights, PreparedWeights& prepared, const std::string& prefix,
                                   size_t width, Precision precision) {
  const std::string projections = prefix + "self_attn.";
  auto queryKeyValue = [&] {
    auto weight = loadLinearFloats(weights, projections + "q_proj", width, width, false).first;
    for (const char* part : {"k_proj", "v_proj"}) {
      // Each matrix is stored row by row with one row per output, so appending stacks outputs:
      // query first, then key, then value. The bias below must keep this order.
      auto rows = loadLinearFloats(weights, projections + part, width, width, false).first;
      weight.insert(weight.end(), rows.begin(), rows.end());
    }
    return weight;
  };
  auto bias = weights.floats(projections + "q_proj.bias", {static_cast<int64_t>(width)});
  auto valueBias = weights.floats(projections + "v_proj.bias", {static_cast<int64_t>(width)});
  // No key bias is read, so its slots are filled with zeros. With width 384, entries 0 to 383 are
  // query, 384 to 767 zero, and 768 to 1151 value.
  bias.resize(2 * width, 0.0f);
  bias.insert(bias.end(), valueBias.begin(), valueBias.end());
  return {loadLayerNorm(weights, prefix + "self_attn_layer_norm", width),
          kernels::Linear(prepareLinearWeights(prepared, projections + "qkv_proj.weight", 3 * width, width, precision,
                                               queryKeyValue),
                          std::move(bias), 3 * width, width),
          loadLinear(weights, prepared, projections + "out_proj", width, width, true, precision)};
}

MlpWeights loadMlp(const SafetensorsFile& weights, PreparedWeights& prepared, const std::string& prefix, size_t width,
                   Precision precision) {
  return {loadLayerNorm(weights, prefix + "final_layer_norm", width),
          loadLinear(weights, prepared, prefix + "fc1", kMlpRatio * width, width, true, precision),
          loadLinear(weights, prepared, prefix + "fc2", width, kMlpRatio * width, true, precision)};
}

// Row count for sizing the hidden buffer of applyMlp, each row holding kMlpRatio * width floats:
// 1500 rows need only 384, 200 rows need 200.
size_t mlpHiddenRows(size_t rows) { return std::min(rows, kMlpRowBlock); }

namespace {

// bfloat16 layers pass the hidden rows from one product to the other in bfloat16, as fc2 would round
// them anyway: half the bytes, and no separate rounding pass.
bool hiddenInBFloat16(const MlpWeights& mlp) { return mlp.fc1.precision() == Precision::bfloat16; }

}  // namespace

void prepareMlp(const MlpWeights& mlp, size_t rows) {
  const auto hiddenResult = hiddenInBFloat16(mlp) ? kernels::Result::storeBFloat16 : kernels::Result::store;
  // These are the block sizes applyMlp will use: 1500 rows give 384 and a last block of 348. Below
  // 384 both counts are equal.
  for (size_t count : {std::min(rows, kMlpRowBlock), rows % kMlpRowBlock}) {
    mlp.fc1.prepare(count, kernels::Activation::gelu, hiddenResult);
    mlp.fc2.prepare(count, kernels::Activation::none, kernels::Result::accumulate);
  }
}

void applyMlp(const MlpWeights& mlp, float* x, size_t rows, float* normed, float* hidden) {
  const size_t d = mlp.fc2.out();
  const bool rounded = hiddenInBFloat16(mlp);
  // Rounded hidden rows use the first half of the buffer's bytes.
  auto* halves = reinterpret_cast<kernels::BFloat16*>(hidden);
  // Normalizing into a separate buffer leaves x intact as the residual that fc2 adds to. It must
  // precede the loop, which overwrites x.
  mlp.norm.apply(x, rows, normed);
  for (size_t first = 0; first < rows; first += kMlpRowBlock) {
    const size_t count = std::min(kMlpRowBlock, rows - first);
    if (rounded) {
      mlp.fc1.apply(normed + first * d, count, halves, kernels::Activation::gelu);
      mlp.fc2.accumulate(halves, count, x + first * d);
    } else {
      mlp.fc1.apply(normed + first * d, count, hidden, kernels::Activation::gelu);
      mlp.fc2.accumulate(hidden, count, x + first * d);
    }
  }
}

}  // namespace quorvane::runtime
