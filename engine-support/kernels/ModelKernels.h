#pragma once
// The numeric building blocks of the Whisper models: layer normalisation, exact (erf) GELU and the
// products with a single vector (the decoder step), which also read 16-bit weights (in AVX2 where the CPU
// has it: InstructionSet.h). Layers over many rows are Linear (Linear.h). Namespace `reference` holds
// plain loops for tests.
// Weights are held by the VectorWeights/LayerNorm values (VectorWeights' possibly in a mapped file of
// prepared weights) and never change after load; any number of threads may apply them at once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine-support/kernels/Float16.h"
#include "engine-support/kernels/WeightBuffer.h"

namespace quorvane::kernels {

constexpr float kLayerNormEpsilon = 1e-5f;
// Vectors multiplied in one pass over a matrix by the forms taking [vectors, cols] inputs; more take
// further passes.
constexpr size_t kMaxVectors = 16;

struct LayerNorm {
  std::vector<float> gamma;
  std::vector<float> beta;
  // out[r] = (x[r] - mean) / sqrt(var + eps) · gamma + beta for each of `rows` rows of gamma.size()
  // values. May alias.
  void apply(const float* x, size_t rows, float* out) const;
};

// A row-major [rows, cols] weight matrix for products with vectors, kept in the precision the model
// file stores (16-bit floats halve the bytes a decoder step reads, and the step is bound by reading its
// weights) or in 8 bits with a scale a row (quantizeRows), possibly packed (packRows). Exactly one of
// `halves`, `floats` and `bytes` is filled. Large products are split over rows on ThreadTeam::shared().
// A batch of vectors reads each weight once for all of them, and each vector's result is the same as
// when it is multiplied alone.
struct VectorWeights {
  WeightBuffer<Float16> halves;
  WeightBuffer<float> floats;
  size_t rows = 0;
  size_t cols = 0;
  WeightBuffer<int8_t> bytes;     // row r holds round(w / rowScales[r]), laid out as packRows() leaves it
  WeightBuffer<float> rowScales;  // max |w| of the row / 127
  bool packed = false;            // bytes are in packRows()'s layout
  // y = M · x, or y += M · x when accumulating. Requires: y does not alias x.
  void multiply(const float* x, float* y, bool accumulate = false) const { multiply(x, 1, &y, accumulate); }
  // The same for `vectors` vectors: x is [vectors, cols], y[v] the result of row v (rows floats each).
  void multiply(const float* x, size_t vectors, float* const* y, bool accumulate) const;
  // The same with y [vectors, rows].
  void multiply(const float* x, size_t vectors, float* y, bool accumulate) const;
  // out = row r as float32.
  void row(size_t r, float* out) const;
};

// The 8-bit form of `rows` rows of `cols` values: out[r·cols + c] = round(w / scales[r]) with
// scales[r] = max |w| of row r / 127. Half the bytes of 16-bit floats, each value within half a step
// (max |w| of its row / 254) of the original.
void quantizeRows(const float* values, size_t rows, size_t cols, int8_t* out, float* scales);

// Whether 8-bit rows of `cols` values are packed by packRows: widths that are a multiple of eight.
bool packsRows(size_t cols);

// Interleaves the 8-bit rows four at a time, eight columns of each row in turn, so that a product reads
// the matrix as one sequential stream, which the CPU prefetches well (separate rows are four short
// streams). Results are unchanged with AVX2 (the portable kernels sum in another order). Rows past the
// last full four stay as they are. Requires: packsRows(cols), bytes.size() == rows · cols.
void packRows(std::vector<int8_t>& bytes, size_t rows, size_t cols);

// y = x · Wᵀ + b for rows x: the decoder's linear layers, x [vectors, in] and y [vectors, out]. An empty
// bias means none.
struct VectorLinear {
  VectorWeights weight;
  std::vector<float> bias;
  void apply(const float* x, float* y, size_t vectors = 1) const;
  void accumulate(const float* x, float* y, size_t vectors = 1) const;  // y += x · Wᵀ + b
};

// y[r] = Σ_c m[r·stride + c] · x[c] for r below rows (the rows of a strided float or 16-bit float
// matrix). Single-threaded.
void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, float* y);
void multiplyRows(const Float16* m, size_t rows, size_t cols, size_t stride, const float* x, float* y);
// The same for 8-bit rows, row r's sum multiplied by scales[r].
void multiplyRows(const int8_t* m, const float* scales, size_t rows, size_t cols, size_t stride, const float* x,
                  float* y);
// The same for `vectors` vectors x_v = x + v·xStride into y[v], reading the matrix once for all of them;
// each y[v] is what the single-vector form gives for x_v.
void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, size_t vectors,
                  size_t xStride, float* const* y);
void multiplyRows(const Float16* m, size_t rows, size_t cols, size_t stride, const float* x, size_t vectors,
                  size_t xStride, float* const* y);
// out[c] = Σ_r w[r] · m[r·stride + c] for c below cols (a weighted sum of rows). Single-threaded.
void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, float* out);
void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, float* out);
// The same for `vectors` weight vectors w_v = w + v·wStride into out_v = out + v·outStride, as the
// single-vector form gives each.
void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride);
void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride);

// out[c·rows + r] = x[r·cols + c]: a [rows, cols] matrix transposed, in tiles that stay in the cache,
// split over the calling thread's OpenMP team when large. Requires: out does not alias x.
void transpose(const float* x, size_t rows, size_t cols, float* out);

// x[i] = 0.5 x (1 + erf(x / √2)), to float precision. Large arrays are split over ThreadTeam::shared(),
// whose threads poll briefly and then sleep, so they do not compete with the products' threads for long.
void gelu(float* x, size_t count);

namespace reference {
void layerNorm(const float* x, size_t rows, size_t width, const float* gamma, const float* beta, float* out);
void gelu(float* x, size_t count);
void linear(const float* x, size_t rows, const float* weight, const float* bias, size_t out, size_t in, float* y);
void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, float* y);
void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, float* out);
}  // namespace reference

}  // namespace quorvane::kernels
