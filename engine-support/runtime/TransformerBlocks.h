#pragma once
// Weights and shared steps of the Whisper encoder and decoder blocks, loaded from the Hugging Face
// checkpoint names (linear weights [out, in]). The query, key and value projections of an attention are
// fused into one [3d, d] layer (keys have no bias) so one matrix product serves all three. Linear layers
// are held in the precision the loader asks for, through the model's prepared weights.
// Immutable after load; any number of threads may apply them at once with their own buffers.

#include <string>

#include "engine-support/kernels/Linear.h"
#include "engine-support/kernels/ModelKernels.h"
#include "engine-support/runtime/PreparedWeights.h"
#include "engine-support/runtime/SafetensorsFile.h"

namespace quorvane::runtime {

struct AttentionWeights {
  kernels::LayerNorm norm;
  kernels::Linear queryKeyValue;  // [3d, d]: rows 0..d queries, d..2d keys, 2d..3d values
  kernels::Linear out;
};

struct MlpWeights {
  kernels::LayerNorm norm;
  kernels::Linear fc1;  // [4d, d]
  kernels::Linear fc2;  // [d, 4d]
};

using kernels::Precision;

// prefix + ".weight" [out, in] and, with bias, prefix + ".bias" as a float32 weight and bias.
std::pair<std::vector<float>, std::vector<float>> loadLinearFloats(const SafetensorsFile& weights,
                                                                   const std::string& prefix, size_t out, size_t in,
                                                                   bool bias);
kernels::Linear loadLinear(const SafetensorsFile& weights, PreparedWeights& prepared, const std::string& prefix,
                           size_t out, size_t in, bool bias, Precision precision);
kernels::LayerNorm loadLayerNorm(const SafetensorsFile& weights, const std::string& prefix, size_t width);
// prefix + "self_attn." projections and prefix + "self_attn_layer_norm".
AttentionWeights loadSelfAttention(const SafetensorsFile& weights, PreparedWeights& prepared, const std::string& prefix,
                                   size_t width, Precision precision);
// prefix + "fc1", "fc2" and "final_layer_norm".
MlpWeights loadMlp(const SafetensorsFile& weights, PreparedWeights& prepared, const std::string& prefix, size_t width,
                   Precision precision);

// x += fc2(gelu(fc1(norm(x)))) for `rows` rows, a block of rows at a time. Requires: normed holds
// rows × d floats, hidden mlpHiddenRows(rows) × 4d.
size_t mlpHiddenRows(size_t rows);
void applyMlp(const MlpWeights& mlp, float* x, size_t rows, float* normed, float* hidden);
// Generates the products applyMlp runs on `rows` rows (kernels::prepare).
void prepareMlp(const MlpWeights& mlp, size_t rows);

}  // namespace quorvane::runtime
