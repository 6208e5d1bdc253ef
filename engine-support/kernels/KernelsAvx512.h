#pragma once
// The AVX-512 kernels: bfloat16 rounding, 8-bit quantisation and the attention's softmax. Compiled on their
// own with AVX-512 and its BF16 conversions enabled; MatrixProduct calls the bfloat16 ones only where the
// CPU has BF16, the 8-bit ones where it has VNNI (which implies the AVX-512 they use). Stateless.

#include <cstddef>

#include "engine-support/kernels/MatrixProduct.h"

namespace quorvane::kernels::avx512 {

// As convertToBFloat16, sixteen or thirty-two values per instruction.
void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out);

// As largestMagnitude and convertToInt8, sixteen values per instruction.
float largestMagnitude(const float* x, size_t rows, size_t cols, size_t stride);
void convertToInt8(const float* x, size_t rows, size_t cols, size_t stride, float inverseScale, int8_t* out);

// As softmaxNumeratorRows and softmaxNumeratorsToBFloat16 (the latter leaves x as it was).
void softmaxNumeratorRows(float* x, size_t rows, size_t cols, float* inverseSums);
void softmaxNumeratorsToBFloat16(const float* x, size_t rows, size_t cols, BFloat16* out, float* inverseSums);

}  // namespace quorvane::kernels::avx512
