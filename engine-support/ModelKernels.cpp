/*
 * Computes the numeric steps of the models on plain float arrays: layer normalisation, linear
 * layers, GELU and a matrix-vector product over half-precision weights. Matrices are row-major,
 * and callers provide the output buffers, which must already have the full size because no lengths
 * are checked. The linear layer's two entry points differ only in what they do to the output
 * before a shared product is added to it: one sets it to the bias, the other keeps its contents
 * and adds the bias. The reference namespace works out the same formulas with plain loops in
 * double precision.
 */
#include "engine-support/ModelKernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine-support/TensorOps.h"

namespace quorvane::kernels {
namespace {

constexpr size_t kParallelMatrixSize = 1 << 20;  // below this a thread team costs more than it saves
constexpr size_t kGeluBlock = 1024;

// Complementary error function with fractional error below 1.2e-7 everywhere (Chebyshev fit of
// Numerical Recipes' erfcc), written as a branch-free expression of an exp so that it vectorises.
inline void geluOfBlock(float* x, size_t count, float* expArgument) {
  constexpr float kInvSqrt2 = 0.70710678118654752f;
  for (size_t i = 0; i < count; ++i) {
    float z = std::fabs(x[i]) * kInvSqrt2;
    float t = 1.0f / (1.0f + 0.5f * z);
    float poly = -1.26551223f +
                 t * (1.00002368f + t * (0.37409196f + t * (0.09678418f + t * (-0.18628806f + t * (0.27886807f +
                 t * (-1.13520398f + t * (1.48851587f + t * (-0.82215223f + t * 0.17087277f))))))));
    // Only the exponents are collected here, so that one ops::exp call can handle the whole block.
    expArgument[i] = -z * z + poly;
  }
  ops::exp({expArgument, count}, {expArgument, count});
  // t is computed again because only the exponent was stored; x still holds its original values up
  // to the last statement of each step.
  for (size_t i = 0; i < count; ++i) {
    float t = 1.0f / (1.0f + 0.5f * std::fabs(x[i]) * 0.70710678118654752f);
    float erfcAbs = t * expArgument[i];                         // erfc(|x| / √2)
    // The fit covers |x| only, and symmetry gives the other side. For x = 1, erfcAbs is about
    // 0.3173, so Φ is 0.8413 and the result 0.8413; for x = -1, Φ is 0.1587 and the result
    // -0.1587.
    float phi = x[i] >= 0.0f ? 1.0f - 0.5f * erfcAbs : 0.5f * erfcAbs;  // Φ(x)
    x[i] *= phi;
  }
}

}  // namespace

// The row width is the length of gamma, so beta must be as long. Each row is normalised by its own
// mean and variance.
void LayerNorm::apply(const float* x, size_t rows, float* out) const {
  const size_t width = gamma.size();
  const float* g = gamma.data();
  const float* b = beta.data();
  for (size_t r = 0; r < rows; ++r) {
    const float* row = x + r * width;
    float* result = out + r * width;
    float mean = 0.0f;
#pragma omp simd reduction(+ : mean)
    for (size_t i = 0; i < width; ++i) mean += row[i];
    mean /= static_cast<float>(width);
    float variance = 0.0f;
#pragma omp simd reduction(+ : variance)
    for (size_t i = 0; i < width; ++i) variance += (row[i] - mean) * (row[i] - mean);
    // The epsilon inside the root keeps a constant row finite: its variance is 0, its deviations
    // are 0, and the output is simply beta.
    const float inverse = 1.0f / std::sqrt(variance / static_cast<float>(width) + kLayerNormEpsilon);
#pragma omp simd
    for (size_t i = 0; i < width; ++i) result[i] = (row[i] - mean) * inverse * g[i] + b[i];
  }
}

// y += x · Wᵀ for x rows `stride` apart: a matrix-vector product for one row, a matrix product otherwise.
static void addProduct(const Linear& layer, const float* x, size_t rows, size_t stride, float* y) {
  const int out = static_cast<int>(layer.out), in = static_cast<int>(layer.in);
  if (rows == 1) {
    // With a single row there is no next row to step to, so stride plays no part.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, layer.weight.data(), in, x, 1, 1.0f, y, 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), out, in, 1.0f, x, static_cast<int>(stride),
                layer.weight.data(), in, 1.0f, y, out);
  }
}

void Linear::apply(const float* x, size_t rows, float* y) const { apply(x, rows, in, y); }

// The product is added to y, so y must first be set to the bias, or to zero without one. As y is
// written before x is read, the two must not overlap.
void Linear::apply(const float* x, size_t rows, size_t stride, float* y) const {
  for (size_t r = 0; r < rows; ++r) {
    if (bias.empty()) std::fill(y + r * out, y + (r + 1) * out, 0.0f);
    else std::memcpy(y + r * out, bias.data(), out * sizeof(float));
  }
  addProduct(*this, x, rows, stride, y);
}

void Linear::accumulate(const float* x, size_t rows, float* y) const { accumulate(x, rows, in, y); }

// Keeps what y already holds, which lets a caller add a layer's output straight onto its residual
// stream.
void Linear::accumulate(const float* x, size_t rows, size_t stride, float* y) const {
  if (!bias.empty())
    for (size_t r = 0; r < rows; ++r) {
      float* row = y + r * out;
      const float* b = bias.data();
#pragma omp simd
      for (size_t i = 0; i < out; ++i) row[i] += b[i];
    }
  addProduct(*this, x, rows, stride, y);
}

void HalfMatrix::multiply(const float* x, float* y) const {
  constexpr size_t kLanes = 8;
  // Whole groups of eight only: with 20 columns the vector loop covers 16 and the scalar loop
  // below adds the last 4.
  const size_t vectorCols = cols / kLanes * kLanes;
  const long rowCount = static_cast<long>(rows);
#pragma omp parallel for if (rows * cols >= kParallelMatrixSize) schedule(static)
  // Each row writes only its own y[r], so threads need no coordination.
  for (long r = 0; r < rowCount; ++r) {
    const Float16* row = values.data() + static_cast<size_t>(r) * cols;
    __m256 sum = _mm256_setzero_ps();
    for (size_t i = 0; i < vectorCols; i += kLanes) {
      // Widens eight 16-bit weights to floats. The unaligned loads matter because a row may start
      // at any multiple of cols.
      __m256 weights = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
      sum = _mm256_fmadd_ps(weights, _mm256_loadu_ps(x + i), sum);
    }
    // Folds the eight partial sums to four, then two, then one.
    __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    half = _mm_hadd_ps(half, half);
    float total = _mm_cvtss_f32(_mm_hadd_ps(half, half));
    for (size_t i = vectorCols; i < cols; ++i) total += row[i].toFloat() * x[i];
    y[r] = total;
  }
}

void HalfMatrix::row(size_t r, float* out) const { convertHalfToFloat(values.data() + r * cols, out, cols); }

void gelu(float* x, size_t count) {
  // Stack scratch keeps concurrent calls apart and needs no allocation. A count of 2500 runs as
  // blocks of 1024, 1024 and 452.
  float scratch[kGeluBlock];
  for (size_t begin = 0; begin < count; begin += kGeluBlock)
    geluOfBlock(x + begin, std::min(kGeluBlock, count - begin), scratch);
}

namespace reference {

void layerNorm(const float* x, size_t rows, size_t width, const float* gamma, const float* beta, float* out) {
  for (size_t r = 0; r < rows; ++r) {
    double mean = 0, variance = 0;
    for (size_t i = 0; i < width; ++i) mean += x[r * width + i];
    mean /= static_cast<double>(width);
    for (size_t i = 0; i < width; ++i) variance += (x[r * width + i] - mean) * (x[r * width + i] - mean);
    variance /= static_cast<double>(width);
    for (size_t i = 0; i < width; ++i)
      out[r * width + i] = static_cast<float>((x[r * width + i] - mean) / std::sqrt(variance + kLayerNormEpsilon) *
                                              gamma[i] + beta[i]);
  }
}

void gelu(float* x, size_t count) {
  for (size_t i = 0; i < count; ++i) x[i] = static_cast<float>(0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0))));
}

// A null bias means none, where Linear uses an empty vector. Unlike Linear, it takes x rows packed
// exactly `in` apart.
void linear(const float* x, size_t rows, const float* weight, const float* bias, size_t out, size_t in, float* y) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out; ++o) {
      double total = bias ? bias[o] : 0.0;
      for (size_t i = 0; i < in; ++i) total += static_cast<double>(x[r * in + i]) * weight[o * in + i];
      y[r * out + o] = static_cast<float>(total);
    }
}

}  // namespace reference
}  // namespace quorvane::kernels
