#pragma once
// A linear layer over many rows, y = activation(x · Wᵀ + b) for row-major x [rows, in] and W [out, in]:
// the encoder's layers and the decoder's cross-attention projections. The weights are held in the
// precision chosen at construction (converted once, here); bfloat16 layers round each input to bfloat16
// and accumulate in float32. Products run through MatrixProduct, bias and GELU fused into them.
// Immutable after construction; any number of threads may apply one layer at once.

#include <cstddef>
#include <vector>

#include "engine-support/kernels/MatrixProduct.h"
#include "engine-support/kernels/WeightBuffer.h"

namespace quorvane::kernels {

// A linear layer's weight [out, in] in the form its products read: float32, bfloat16, or 8 bits with one
// scale per output row (max |w| of the row / 127). Only the buffers of `precision` are filled.
struct LinearWeights {
  Precision precision = Precision::float32;
  WeightBuffer<float> floats;
  WeightBuffer<BFloat16> bfloats;
  WeightBuffer<int8_t> bytes;
  WeightBuffer<float> scales;
};

// The weight [out, in] in `precision`. Requires: weight holds out × in floats.
LinearWeights convertLinearWeights(std::vector<float> weight, size_t out, size_t in, Precision precision);

// What a layer does with its product: stores it, adds it to y (the residual form), or stores it rounded
// to bfloat16 (a bfloat16 layer's output that only feeds another bfloat16 layer).
enum class Result { store, accumulate, storeBFloat16 };

class Linear {
 public:
  Linear() = default;
  // Requires: weight holds out × in floats; bias out floats, or none. Throws std::invalid_argument when
  // the sizes do not match.
  Linear(std::vector<float> weight, std::vector<float> bias, size_t out, size_t in, Precision precision);
  Linear(LinearWeights weights, std::vector<float> bias, size_t out, size_t in);

  size_t out() const { return out_; }
  size_t in() const { return in_; }
  Precision precision() const { return precision_; }

  // Rows of x are `stride` floats apart where given; they may overlap (stride < in: a convolution's
  // windows). Requires: y does not alias x.
  void apply(const float* x, size_t rows, float* y, Activation activation = Activation::none) const;
  void apply(const float* x, size_t rows, size_t stride, float* y, Activation activation = Activation::none) const;
  // y += x · Wᵀ + b (the residual form).
  void accumulate(const float* x, size_t rows, float* y) const;
  void accumulate(const float* x, size_t rows, size_t stride, float* y) const;
  // The same with the layer's bfloat16 side: y rounded to bfloat16, or x already rounded. Throw
  // std::logic_error on a layer of another precision.
  void apply(const float* x, size_t rows, BFloat16* y, Activation activation) const;
  void accumulate(const BFloat16* x, size_t rows, float* y) const;
  // Generates the product kernel that the call for `rows` rows, `activation` and `result` runs
  // (kernels::prepare).
  void prepare(size_t rows, Activation activation, Result result) const;

 private:
  // The product over `rows` rows stored `in` elements apart, as run hands it to MatrixProduct.
  ProductShape shape(size_t rows, Activation activation, Result result) const;
  void run(const float* x, size_t rows, size_t stride, void* y, Activation activation, Result result) const;
  void runInt8(const ProductShape& product, const float* x, size_t stride, void* y) const;
  void requireBFloat16() const;

  WeightBuffer<float> floats_;       // float32 layers
  WeightBuffer<BFloat16> bfloats_;   // bfloat16 layers
  WeightBuffer<int8_t> bytes_;       // int8 layers, with weightScales_ (out floats)
  WeightBuffer<float> weightScales_;
  std::vector<float> bias_;
  size_t out_ = 0, in_ = 0;
  Precision precision_ = Precision::float32;
};

}  // namespace quorvane::kernels
