#include "engine-support/kernels/ModelKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine-support/kernels/InstructionSet.h"
#include "engine-support/kernels/KernelsAvx2.h"
#include "engine-support/kernels/TensorOps.h"
#include "engine-support/kernels/ThreadTeam.h"

namespace quorvane::kernels {
namespace {

constexpr size_t kGeluBlock = 1024;
constexpr size_t kParallelGeluBlocks = 16;  // fewer blocks are not worth a second thread
constexpr size_t kParallelNormRows = 64;     // nor are fewer rows of a layer norm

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
    expArgument[i] = -z * z + poly;
  }
  ops::exp({expArgument, count}, {expArgument, count});
  for (size_t i = 0; i < count; ++i) {
    float t = 1.0f / (1.0f + 0.5f * std::fabs(x[i]) * 0.70710678118654752f);
    float erfcAbs = t * expArgument[i];                         // erfc(|x| / √2)
    float phi = x[i] >= 0.0f ? 1.0f - 0.5f * erfcAbs : 0.5f * erfcAbs;  // Φ(x)
    x[i] *= phi;
  }
}

}  // namespace

void LayerNorm::apply(const float* x, size_t rows, float* out) const {
  const size_t width = gamma.size();
  const float* g = gamma.data();
  const float* b = beta.data();
#pragma omp parallel for if (rows >= kParallelNormRows)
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
    const float inverse = 1.0f / std::sqrt(variance / static_cast<float>(width) + kLayerNormEpsilon);
#pragma omp simd
    for (size_t i = 0; i < width; ++i) result[i] = (row[i] - mean) * inverse * g[i] + b[i];
  }
}

namespace {

constexpr size_t kRowBlock = 4;                   // rows per task of a split product
constexpr size_t kParallelProductSize = 1 << 15;  // weights below this are not worth a second thread

inline float toFloat(float value) { return value; }
inline float toFloat(Float16 value) { return value.toFloat(); }
inline float toFloat(int8_t value) { return value; }

// y[r] = (y[r] if accumulating) + scale[r] · Σ_c m[r·stride + c] · x[c] for r in [begin, end); the scale
// is 1 without `scales`.
template <typename T>
void productRows(const T* m, const float* scales, size_t stride, size_t cols, const float* x, float* y, size_t begin,
                 size_t end, bool accumulate) {
  if (runsAvx2()) {
    if constexpr (std::is_same_v<T, int8_t>)
      return avx2::multiplyRows(m, scales, stride, cols, x, y, begin, end, accumulate);
    else
      return avx2::multiplyRows(m, stride, cols, x, y, begin, end, accumulate);
  }
  for (size_t r = begin; r < end; ++r) {
    const T* row = m + r * stride;
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (size_t c = 0; c < cols; ++c) sum += toFloat(row[c]) * x[c];
    if (scales) sum *= scales[r];
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

// productRows over all rows, split in row blocks over the shared team when the matrix is large.
template <typename T>
void product(const T* m, const float* scales, size_t rows, size_t cols, const float* x, float* y, bool accumulate) {
  if (rows * cols < kParallelProductSize) return productRows(m, scales, cols, cols, x, y, 0, rows, accumulate);
  const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
  ThreadTeam::shared().run(blocks, [&](size_t first, size_t last) {
    productRows(m, scales, cols, cols, x, y, first * kRowBlock, std::min(rows, last * kRowBlock), accumulate);
  });
}

}  // namespace

void VectorWeights::multiply(const float* x, float* y, bool accumulate) const {
  if (!bytes.empty()) product(bytes.data(), rowScales.data(), rows, cols, x, y, accumulate);
  else if (!halves.empty()) product(halves.data(), nullptr, rows, cols, x, y, accumulate);
  else product(floats.data(), nullptr, rows, cols, x, y, accumulate);
}

void VectorWeights::row(size_t r, float* out) const {
  if (!bytes.empty()) {
    const int8_t* values = bytes.data() + r * cols;
    for (size_t c = 0; c < cols; ++c) out[c] = toFloat(values[c]) * rowScales[r];
  } else if (!halves.empty()) {
    convertHalfToFloat(halves.data() + r * cols, out, cols);
  } else {
    std::memcpy(out, floats.data() + r * cols, cols * sizeof(float));
  }
}

void quantizeRows(const float* values, size_t rows, size_t cols, int8_t* out, float* scales) {
  for (size_t r = 0; r < rows; ++r) {
    const float* row = values + r * cols;
    float largest = 0.0f;
    for (size_t c = 0; c < cols; ++c) largest = std::max(largest, std::fabs(row[c]));
    const float inverse = largest > 0.0f ? 127.0f / largest : 0.0f;
    for (size_t c = 0; c < cols; ++c) out[r * cols + c] = static_cast<int8_t>(std::lrint(row[c] * inverse));
    scales[r] = largest / 127.0f;
  }
}

void VectorLinear::apply(const float* x, float* y) const {
  weight.multiply(x, y);
  for (size_t i = 0; i < bias.size(); ++i) y[i] += bias[i];
}

void VectorLinear::accumulate(const float* x, float* y) const {
  weight.multiply(x, y, true);
  for (size_t i = 0; i < bias.size(); ++i) y[i] += bias[i];
}

namespace {

// out[c] = Σ_r w[r] · m[r·stride + c].
template <typename T>
void rowSum(const T* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  if (runsAvx2()) return avx2::weightedRowSum(m, rows, cols, stride, w, out);
  std::fill(out, out + cols, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    const T* row = m + r * stride;
    const float weight = w[r];
#pragma omp simd
    for (size_t c = 0; c < cols; ++c) out[c] += toFloat(row[c]) * weight;
  }
}

}  // namespace

void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, float* y) {
  productRows(m, nullptr, stride, cols, x, y, 0, rows, false);
}

void multiplyRows(const Float16* m, size_t rows, size_t cols, size_t stride, const float* x, float* y) {
  productRows(m, nullptr, stride, cols, x, y, 0, rows, false);
}

void multiplyRows(const int8_t* m, const float* scales, size_t rows, size_t cols, size_t stride, const float* x,
                  float* y) {
  productRows(m, scales, stride, cols, x, y, 0, rows, false);
}

void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  rowSum(m, rows, cols, stride, w, out);
}

void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  rowSum(m, rows, cols, stride, w, out);
}

void gelu(float* x, size_t count) {
  const size_t blocks = (count + kGeluBlock - 1) / kGeluBlock;
  auto geluOfBlocks = [&](size_t first, size_t end) {
    float scratch[kGeluBlock];
    for (size_t block = first; block < end; ++block) {
      const size_t begin = block * kGeluBlock;
      geluOfBlock(x + begin, std::min(kGeluBlock, count - begin), scratch);
    }
  };
  if (blocks < kParallelGeluBlocks) geluOfBlocks(0, blocks);
  else ThreadTeam::shared().run(blocks, geluOfBlocks, ThreadTeam::Then::sleep);  // multi-threaded products follow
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

void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    double total = 0;
    for (size_t c = 0; c < cols; ++c) total += static_cast<double>(m[r * stride + c]) * x[c];
    y[r] = static_cast<float>(total);
  }
}

void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  for (size_t c = 0; c < cols; ++c) {
    double total = 0;
    for (size_t r = 0; r < rows; ++r) total += static_cast<double>(m[r * stride + c]) * w[r];
    out[c] = static_cast<float>(total);
  }
}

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
