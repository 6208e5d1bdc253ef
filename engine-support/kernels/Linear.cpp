#include "engine-support/kernels/Linear.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quorvane::kernels {

Linear::Linear(std::vector<float> weight, std::vector<float> bias, size_t out, size_t in, Precision precision)
    : bias_(std::move(bias)), out_(out), in_(in), precision_(precision) {
  if (weight.size() != out * in || (!bias_.empty() && bias_.size() != out))
    throw std::invalid_argument("Linear layer weights do not match its [" + std::to_string(out) + ", " +
                                std::to_string(in) + "] shape");
  if (precision == Precision::float32) {
    floats_ = std::move(weight);
    return;
  }
  bfloats_.resize(weight.size());
  convertToBFloat16(weight.data(), out, in, in, bfloats_.data());
}

void Linear::apply(const float* x, size_t rows, float* y, Activation activation) const {
  run(x, rows, in_, y, activation, false);
}

void Linear::apply(const float* x, size_t rows, size_t stride, float* y, Activation activation) const {
  run(x, rows, stride, y, activation, false);
}

void Linear::accumulate(const float* x, size_t rows, float* y) const { run(x, rows, in_, y, Activation::none, true); }

void Linear::accumulate(const float* x, size_t rows, size_t stride, float* y) const {
  run(x, rows, stride, y, Activation::none, true);
}

void Linear::prepare(size_t rows, Activation activation, bool accumulate) const {
  if (rows > 0) kernels::prepare(shape(rows, activation, accumulate));
}

ProductShape Linear::shape(size_t rows, Activation activation, bool accumulate) const {
  return {.rows = rows, .inner = in_, .cols = out_, .aStride = in_, .bStride = in_, .cStride = out_, .bTransposed = true,
          .precision = precision_, .bias = !bias_.empty(), .activation = activation, .accumulate = accumulate};
}

void Linear::run(const float* x, size_t rows, size_t stride, float* y, Activation activation, bool accumulate) const {
  if (rows == 0) return;
  ProductShape product = shape(rows, activation, accumulate);
  if (precision_ == Precision::float32) {
    if (stride >= in_) {
      product.aStride = stride;
      return multiply(product, x, floats_.data(), bias_.data(), y);
    }
    // Overlapping rows (a convolution's windows) are copied out: products take no overlapping operand.
    thread_local std::vector<float> windows;
    if (windows.size() < rows * in_) windows.resize(rows * in_);
    for (size_t r = 0; r < rows; ++r) std::copy_n(x + r * stride, in_, windows.data() + r * in_);
    return multiply(product, windows.data(), floats_.data(), bias_.data(), y);
  }
  thread_local std::vector<BFloat16> converted;
  if (converted.size() < rows * in_) converted.resize(rows * in_);
  convertToBFloat16(x, rows, in_, stride, converted.data());
  multiply(product, converted.data(), bfloats_.data(), bias_.data(), y);
}

}  // namespace quorvane::kernels
