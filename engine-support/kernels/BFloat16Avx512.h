#pragma once
// bfloat16 rounding with the AVX-512 BF16 conversion instructions. Compiled on its own with those
// instructions enabled; callers use it only where the CPU has them (MatrixProduct checks). Stateless.

#include <cstddef>

#include "engine-support/kernels/MatrixProduct.h"

namespace quorvane::kernels::avx512 {

// As convertToBFloat16, sixteen or thirty-two values per instruction.
void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out);

}  // namespace quorvane::kernels::avx512
