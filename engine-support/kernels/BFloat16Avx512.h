#pragma once
// bfloat16 kernels with the AVX-512 BF16 conversion instructions. Compiled on their own with those
// instructions enabled; callers use them only where the CPU has them (MatrixProduct checks). Stateless.

#include <cstddef>

#include "engine-support/kernels/MatrixProduct.h"

namespace quorvane::kernels::avx512 {

// As convertToBFloat16, sixteen or thirty-two values per instruction.
void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out);

// A softmax that leaves the division for later, in one pass over each row after its maximum: for each
// of `rows` rows of x (cols floats, stored contiguously), out's row (cols values) = e^(x − the row's
// maximum) rounded to bfloat16, and inverseSums[r] = 1 / the float32 sum of those terms.
void softmaxNumeratorsToBFloat16(const float* x, size_t rows, size_t cols, BFloat16* out, float* inverseSums);

}  // namespace quorvane::kernels::avx512
