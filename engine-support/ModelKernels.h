#pragma once
// The numeric building blocks of the Whisper models: layer normalisation, exact (erf) GELU and linear
// layers over row-major float buffers. Linear layers go through OpenBLAS; the element loops are written
// so the compiler vectorises them. Namespace `reference` holds plain loops for tests.
// Weights are owned by the Linear/LayerNorm values and never change after load; any number of threads
// may apply them at once.

#include <cstddef>
#include <vector>

#include "engine-support/Float16.h"

namespace quorvane::kernels {

constexpr float kLayerNormEpsilon = 1e-5f;

struct LayerNorm {
  std::vector<float> gamma;
  std::vector<float> beta;
  // out[r] = (x[r] - mean) / sqrt(var + eps) · gamma + beta for each of `rows` rows of gamma.size()
  // values. May alias.
  void apply(const float* x, size_t rows, float* out) const;
};

// y = x · Wᵀ + b for row-major x [rows, in] and W [out, in]; an empty bias means none.
struct Linear {
  std::vector<float> weight;
  std::vector<float> bias;
  size_t out = 0;
  size_t in = 0;
  // Requires: y does not alias x.
  void apply(const float* x, size_t rows, float* y) const;
  // The same over rows `stride` floats apart (stride ≥ in).
  void apply(const float* x, size_t rows, size_t stride, float* y) const;
  // y += x · Wᵀ + b (the residual form).
  void accumulate(const float* x, size_t rows, float* y) const;
  void accumulate(const float* x, size_t rows, size_t stride, float* y) const;
};

// A row-major [rows, cols] matrix kept in 16-bit floats: half the memory traffic of float32 where a
// product is bound by reading the weights (the decoder's vocabulary projection).
struct HalfMatrix {
  std::vector<Float16> values;
  size_t rows = 0;
  size_t cols = 0;
  // y = M · x. Parallel over OpenMP threads for large matrices.
  void multiply(const float* x, float* y) const;
  // out = row r as float32.
  void row(size_t r, float* out) const;
};

// x[i] = 0.5 x (1 + erf(x / √2)), to float precision. Single-threaded: the encoder calls it between
// multi-threaded BLAS products, where an OpenMP team would only compete with BLAS's own threads.
void gelu(float* x, size_t count);

namespace reference {
void layerNorm(const float* x, size_t rows, size_t width, const float* gamma, const float* beta, float* out);
void gelu(float* x, size_t count);
void linear(const float* x, size_t rows, const float* weight, const float* bias, size_t out, size_t in, float* y);
}  // namespace reference

}  // namespace quorvane::kernels
