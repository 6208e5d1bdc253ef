#include "engine-support/kernels/Linear.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorvane::kernels {
namespace {

constexpr size_t kRowBlock = 64;

// body(first row, row count) over blocks of rows, shared out over the OpenMP team when there are
// several: an input prepared by the calling thread alone would keep the rest of the team waiting at
// the product.
template <typename Body>
void forRowBlocks(size_t rows, Body body) {
#pragma omp parallel for if (rows > kRowBlock)
  for (size_t first = 0; first < rows; first += kRowBlock) body(first, std::min(kRowBlock, rows - first));
}

std::invalid_argument shapeMismatch(size_t out, size_t in) {
  return std::invalid_argument("Linear layer weights do not match its [" + std::to_string(out) + ", " +
                               std::to_string(in) + "] shape");
}

std::vector<float> requireShape(std::vector<float> weight, size_t out, size_t in) {
  if (weight.size() != out * in) throw shapeMismatch(out, in);
  return weight;
}

}  // namespace

LinearWeights convertLinearWeights(std::vector<float> weight, size_t out, size_t in, Precision precision) {
  LinearWeights converted;
  converted.precision = precision;
  switch (precision) {
    case Precision::float32:
      converted.floats = std::move(weight);
      break;
    case Precision::bfloat16: {
      std::vector<BFloat16> rounded(weight.size());
      convertToBFloat16(weight.data(), out, in, in, rounded.data());
      converted.bfloats = std::move(rounded);
      break;
    }
    case Precision::int8: {
      std::vector<int8_t> bytes(weight.size());
      std::vector<float> scales(out);
      for (size_t o = 0; o < out; ++o) {
        const float* row = weight.data() + o * in;
        scales[o] = int8Scale(largestMagnitude(row, 1, in, in));
        convertToInt8(row, 1, in, in, 1.0f / scales[o], bytes.data() + o * in);
      }
      converted.bytes = std::move(bytes);
      converted.scales = std::move(scales);
      break;
    }
  }
  return converted;
}

Linear::Linear(std::vector<float> weight, std::vector<float> bias, size_t out, size_t in, Precision precision)
    : Linear(convertLinearWeights(requireShape(std::move(weight), out, in), out, in, precision), std::move(bias), out,
             in) {}

Linear::Linear(LinearWeights weights, std::vector<float> bias, size_t out, size_t in)
    : floats_(std::move(weights.floats)), bfloats_(std::move(weights.bfloats)), bytes_(std::move(weights.bytes)),
      weightScales_(std::move(weights.scales)), bias_(std::move(bias)), out_(out), in_(in),
      precision_(weights.precision) {
  const size_t count = precision_ == Precision::float32 ? floats_.size()
                       : precision_ == Precision::bfloat16 ? bfloats_.size() : bytes_.size();
  const bool scaled = precision_ != Precision::int8 || weightScales_.size() == out;
  if (count != out * in || !scaled || (!bias_.empty() && bias_.size() != out)) throw shapeMismatch(out, in);
}

void Linear::apply(const float* x, size_t rows, float* y, Activation activation) const {
  run(x, rows, in_, y, activation, Result::store);
}

void Linear::apply(const float* x, size_t rows, size_t stride, float* y, Activation activation) const {
  run(x, rows, stride, y, activation, Result::store);
}

void Linear::accumulate(const float* x, size_t rows, float* y) const {
  run(x, rows, in_, y, Activation::none, Result::accumulate);
}

void Linear::accumulate(const float* x, size_t rows, size_t stride, float* y) const {
  run(x, rows, stride, y, Activation::none, Result::accumulate);
}

void Linear::apply(const float* x, size_t rows, BFloat16* y, Activation activation) const {
  requireBFloat16();
  run(x, rows, in_, y, activation, Result::storeBFloat16);
}

void Linear::accumulate(const BFloat16* x, size_t rows, float* y) const {
  requireBFloat16();
  if (rows > 0) multiply(shape(rows, Activation::none, Result::accumulate), x, bfloats_.data(), bias_.data(), y);
}

void Linear::prepare(size_t rows, Activation activation, Result result) const {
  if (rows > 0) kernels::prepare(shape(rows, activation, result));
}

void Linear::requireBFloat16() const {
  if (precision_ != Precision::bfloat16) throw std::logic_error("bfloat16 inputs or results need a bfloat16 layer");
}

ProductShape Linear::shape(size_t rows, Activation activation, Result result) const {
  return {.rows = rows, .inner = in_, .cols = out_, .aStride = in_, .bStride = in_, .cStride = out_, .bTransposed = true,
          .precision = precision_, .bias = !bias_.empty(), .activation = activation,
          .accumulate = result == Result::accumulate, .bfloat16Result = result == Result::storeBFloat16};
}

void Linear::run(const float* x, size_t rows, size_t stride, void* y, Activation activation, Result result) const {
  if (rows == 0) return;
  ProductShape product = shape(rows, activation, result);
  if (precision_ == Precision::int8) return runInt8(product, x, stride, y);
  if (precision_ == Precision::float32) {
    if (stride >= in_) {
      product.aStride = stride;
      return multiply(product, x, floats_.data(), bias_.data(), y);
    }
    // Overlapping rows (a convolution's windows) are copied out: products take no overlapping operand.
    thread_local std::vector<float> windows;
    if (windows.size() < rows * in_) windows.resize(rows * in_);
    float* copies = windows.data();  // the caller's buffer, also inside the parallel loop
    forRowBlocks(rows, [&](size_t first, size_t count) {
      for (size_t r = first; r < first + count; ++r) std::copy_n(x + r * stride, in_, copies + r * in_);
    });
    return multiply(product, copies, floats_.data(), bias_.data(), y);
  }
  thread_local std::vector<BFloat16> converted;
  if (converted.size() < rows * in_) converted.resize(rows * in_);
  BFloat16* rounded = converted.data();
  forRowBlocks(rows, [&](size_t first, size_t count) {
    convertToBFloat16(x + first * stride, count, in_, stride, rounded + first * in_);
  });
  multiply(product, rounded, bfloats_.data(), bias_.data(), y);
}

// The input quantised with one scale for all rows, and the scales and bias the product's epilogue needs
// to undo both quantisations: y = (a_scale · w_scale[o]) · (q(x) · q(W)ᵀ + bias[o] / (a_scale · w_scale[o])).
// An input with NaN or infinity has no scale; its product is then NaN throughout.
void Linear::runInt8(const ProductShape& product, const float* x, size_t stride, void* y) const {
  const size_t rows = product.rows;
  thread_local std::vector<int8_t> quantized;
  thread_local std::vector<float> columnScales, scaledBias;
  if (quantized.size() < rows * in_) quantized.resize(rows * in_);
  columnScales.resize(out_);
  scaledBias.resize(bias_.size());
  int8_t* bytes = quantized.data();  // the caller's buffer, also inside the parallel loops
  float largest = 0.0f;
#pragma omp parallel if (rows > kRowBlock)
  {
#pragma omp for reduction(max : largest)
    for (size_t first = 0; first < rows; first += kRowBlock)
      largest = std::max(largest, largestMagnitude(x + first * stride, std::min(kRowBlock, rows - first), in_, stride));
    // The reduction's result is shared once the loop's barrier has passed. An infinite largest (a NaN or
    // an infinity in x) gives inverse 0; its product is made NaN below.
    const float inverse = 1.0f / int8Scale(largest);
#pragma omp for
    for (size_t first = 0; first < rows; first += kRowBlock)
      convertToInt8(x + first * stride, std::min(kRowBlock, rows - first), in_, stride, inverse, bytes + first * in_);
  }
  const float inputScale = std::isfinite(largest) ? int8Scale(largest) : std::numeric_limits<float>::quiet_NaN();
  for (size_t o = 0; o < out_; ++o) columnScales[o] = inputScale * weightScales_[o];
  for (size_t o = 0; o < bias_.size(); ++o) scaledBias[o] = bias_[o] / columnScales[o];
  multiply(product, bytes, bytes_.data(), scaledBias.data(), y, columnScales.data());
}

}  // namespace quorvane::kernels
