#pragma once
// Matrix products through oneDNN, whose kernels follow the CPU's own instruction set (AVX2, AVX-512,
// bfloat16 dot products, AMX), with bias, GELU or accumulation applied while the result is still in
// registers. One oneDNN primitive is created per distinct ProductShape, on first use, and kept for the
// life of the process, so the hot path only looks it up. Thread-safe: any number of threads may run
// products at once; each runs on its calling thread's OpenMP team (one thread on the compute pool's
// workers).

#include <compare>
#include <cstddef>
#include <cstdint>

namespace quorvane::kernels {

// The element type of a product's two factors; results and accumulation are always float32 (int8
// products accumulate exactly in 32-bit integers and are scaled to float32, see ProductShape).
enum class Precision { float32, bfloat16, int8 };

// bfloat16 where this CPU multiplies it natively (AVX-512 BF16 or AMX), else float32: the precision of
// the fast compute units.
Precision nativePrecision();
// Whether this CPU multiplies 8-bit integers natively (AVX-512 VNNI), at twice the bfloat16 rate.
bool multipliesInt8Natively();

// A bfloat16 value: the upper half of a float32.
struct BFloat16 {
  uint16_t bits = 0;
};
static_assert(sizeof(BFloat16) == 2);

// out[r·cols + c] = x[r·stride + c] rounded to nearest-even bfloat16, for rows × cols values; with the
// CPU's own conversion instructions where it multiplies bfloat16 natively.
void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out);
float toFloat(BFloat16 value);

// The softmax before the product with the values, its division left for the product's narrower
// result: for each of `rows` rows of x (cols floats each, contiguous), the row's terms e^(x − the row's
// maximum) and inverseSums[r] = 1 / their sum. softmaxNumeratorRows writes the terms over x (as
// ops::softmaxNumerators, sixteen lanes at a time on CPUs with AVX-512 BF16); softmaxNumeratorsToBFloat16
// writes them rounded to bfloat16 to out and may overwrite x (scratch).
void softmaxNumeratorRows(float* x, size_t rows, size_t cols, float* inverseSums);
void softmaxNumeratorsToBFloat16(float* x, size_t rows, size_t cols, BFloat16* out, float* inverseSums);

// Symmetric 8-bit quantisation, in two steps so that a caller can share the rows out over threads:
// largestMagnitude is max |x| over rows × cols values (rows `stride` apart), +∞ when any is NaN;
// convertToInt8 writes out[r·cols + c] = x[r·stride + c] · inverseScale rounded to nearest (even),
// limited to ±127.
float largestMagnitude(const float* x, size_t rows, size_t cols, size_t stride);
void convertToInt8(const float* x, size_t rows, size_t cols, size_t stride, float inverseScale, int8_t* out);
// The scale that maps values up to `largest` in magnitude onto ±127: largest / 127, or 1 when largest is
// too small to scale (all values are zero, or as good as).
float int8Scale(float largest);

namespace reference {
// The same in plain arithmetic, for any CPU.
void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out);
float largestMagnitude(const float* x, size_t rows, size_t cols, size_t stride);
void convertToInt8(const float* x, size_t rows, size_t cols, size_t stride, float inverseScale, int8_t* out);
}  // namespace reference

enum class Activation { none, gelu };  // GELU: the exact (erf) form

// c = activation(scale · a · b + bias), or c += a · b + bias when accumulating, where a is [rows, inner]
// with rows `aStride` elements apart and b is [inner, cols] with rows bStride apart, or, when
// bTransposed, is stored as [cols, inner] (a linear layer's weight) with rows bStride apart. c is
// [rows, cols] with rows cStride apart, float32 or, with bfloat16Result, the float32 result rounded to
// bfloat16; the bias (cols floats) is optional. int8 products take the column scales of their call:
// c = activation(columnScales[c] · (a · b + bias[c])), or c += columnScales[c] · (a · b + bias[c]), so
// a caller passes its bias divided by the scales.
struct ProductShape {
  size_t rows = 0, inner = 0, cols = 0;
  size_t aStride = 0, bStride = 0, cStride = 0;
  bool bTransposed = false;
  Precision precision = Precision::float32;
  bool bias = false;
  Activation activation = Activation::none;
  bool accumulate = false;  // Requires: not with a scale, an activation or bfloat16Result
  bool bfloat16Result = false;
  float scale = 1.0f;
  auto operator<=>(const ProductShape&) const = default;
};

// Runs the product; a and b hold float, BFloat16 or int8_t elements as shape.precision says, and int8
// products need columnScales (cols floats). Throws std::runtime_error when oneDNN cannot run the shape
// on this CPU.
void multiply(const ProductShape& shape, const void* a, const void* b, const float* bias, void* c,
              const float* columnScales = nullptr);

// Generates the kernel of `shape` now instead of in its first product, which would otherwise take
// several times as long as the rest: models prepare the shapes they run when they load. Throws as
// multiply does.
void prepare(const ProductShape& shape);

}  // namespace quorvane::kernels
