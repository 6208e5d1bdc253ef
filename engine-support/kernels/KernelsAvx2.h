#pragma once
// The AVX2 build of the hand-written kernels (TensorOpsAvx2.cpp, ModelKernelsAvx2.cpp, Float16Avx2.cpp),
// compiled with -mavx2 -mfma -mf16c. Only the dispatching kernels call them, and only while
// runsAvx2(); each has the contract of the public kernel it stands in for. Internal to the kernels.
// Those files use plain pointers and intrinsics only, no inline functions of other headers: an inline
// function compiled there with AVX2 could be the copy the linker keeps for the portable code too.

#include <cstddef>
#include <cstdint>

namespace quorvane {
struct Float16;
}

namespace quorvane::kernels::avx2 {

inline constexpr size_t kLanes = 8;

// Tensor operations.
void exp(const float* x, size_t count, float* out);
void log(const float* x, size_t count, float* out);
float max(const float* x, size_t count);
float sum(const float* x, size_t count);
// out[i] = e^(x[i] − shift), unless out is null; returns Σ e^(x[i] − shift), summed in double.
double sumOfExp(const float* x, size_t count, float shift, float* out);
// x[i] ← e^(x[i] − shift); returns the float sum.
float softmaxNumerators(float* x, size_t count, float shift);

// Model kernels: rows [begin, end) of y[v] = m · x_v (y[v] += when accumulating) for `vectors` vectors x_v
// (xStride apart), and out_v = Σ_r w_v[r] · m[r] for `vectors` weight vectors. A vector's result does not
// depend on how many are batched with it.
void multiplyRows(const float* m, size_t stride, size_t cols, const float* x, size_t vectors, size_t xStride,
                  float* const* y, size_t begin, size_t end, bool accumulate);
void multiplyRows(const Float16* m, size_t stride, size_t cols, const float* x, size_t vectors, size_t xStride,
                  float* const* y, size_t begin, size_t end, bool accumulate);
void multiplyRows(const int8_t* m, const float* scales, size_t stride, size_t cols, const float* x, size_t vectors,
                  size_t xStride, float* const* y, size_t begin, size_t end, bool accumulate);
// The same for 8-bit rows packed four at a time (packRows), stride = cols; begin is a
// multiple of four.
void multiplyPackedRows(const int8_t* m, const float* scales, size_t cols, const float* x, size_t vectors,
                        size_t xStride, float* const* y, size_t begin, size_t end, bool accumulate);
void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride);
void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride);

// Half conversions.
void convertFloatToHalf(const float* source, Float16* destination, size_t count);
void convertHalfToFloat(const Float16* source, float* destination, size_t count);

}  // namespace quorvane::kernels::avx2
