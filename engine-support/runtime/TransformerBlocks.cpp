#include "engine-support/runtime/TransformerBlocks.h"

#include <algorithm>
#include <cstring>

namespace quorvane::runtime {

constexpr size_t kMlpRatio = 4;
constexpr size_t kMlpRowBlock = 128;  // rows per pass through fc1, GELU, fc2: their hidden rows stay in cache

kernels::Linear loadLinear(const SafetensorsFile& weights, const std::string& prefix, size_t out, size_t in, bool bias) {
  kernels::Linear layer;
  layer.out = out;
  layer.in = in;
  layer.weight = weights.floats(prefix + ".weight", {static_cast<int64_t>(out), static_cast<int64_t>(in)});
  if (bias) layer.bias = weights.floats(prefix + ".bias", {static_cast<int64_t>(out)});
  return layer;
}

kernels::LayerNorm loadLayerNorm(const SafetensorsFile& weights, const std::string& prefix, size_t width) {
  const std::vector<int64_t> shape{static_cast<int64_t>(width)};
  return {weights.floats(prefix + ".weight", shape), weights.floats(prefix + ".bias", shape)};
}

AttentionWeights loadSelfAttention(const SafetensorsFile& weights, const std::string& prefix, size_t width) {
  AttentionWeights attention;
  attention.norm = loadLayerNorm(weights, prefix + "self_attn_layer_norm", width);
  auto query = loadLinear(weights, prefix + "self_attn.q_proj", width, width, true);
  auto key = loadLinear(weights, prefix + "self_attn.k_proj", width, width, false);
  auto value = loadLinear(weights, prefix + "self_attn.v_proj", width, width, true);
  auto& fused = attention.queryKeyValue;
  fused.out = 3 * width;
  fused.in = width;
  fused.weight = std::move(query.weight);
  fused.weight.insert(fused.weight.end(), key.weight.begin(), key.weight.end());
  fused.weight.insert(fused.weight.end(), value.weight.begin(), value.weight.end());
  fused.bias = std::move(query.bias);
  fused.bias.resize(2 * width, 0.0f);
  fused.bias.insert(fused.bias.end(), value.bias.begin(), value.bias.end());
  attention.out = loadLinear(weights, prefix + "self_attn.out_proj", width, width, true);
  return attention;
}

MlpWeights loadMlp(const SafetensorsFile& weights, const std::string& prefix, size_t width) {
  return {loadLayerNorm(weights, prefix + "final_layer_norm", width),
          loadLinear(weights, prefix + "fc1", kMlpRatio * width, width, true),
          loadLinear(weights, prefix + "fc2", width, kMlpRatio * width, true)};
}

size_t mlpHiddenRows(size_t rows) { return std::min(rows, kMlpRowBlock); }

void applyMlp(const MlpWeights& mlp, float* x, size_t rows, float* normed, float* hidden) {
  const size_t d = mlp.fc2.out;
  mlp.norm.apply(x, rows, normed);
  for (size_t first = 0; first < rows; first += kMlpRowBlock) {
    const size_t count = std::min(kMlpRowBlock, rows - first);
    mlp.fc1.apply(normed + first * d, count, hidden);
    kernels::gelu(hidden, count * mlp.fc1.out);
    mlp.fc2.accumulate(hidden, count, x + first * d);
  }
}

}  // namespace quorvane::runtime
