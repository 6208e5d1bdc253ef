/*
 * Converts a strided float matrix to bfloat16 rows packed without gaps, 32 columns at a time and
 * then up to 16 under a mask.
 */
#include "engine-support/kernels/BFloat16Avx512.h"

#include <immintrin.h>

namespace quorvane::kernels::avx512 {

void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out) {
  constexpr size_t kLanes = 16;
  for (size_t r = 0; r < rows; ++r) {
    const float* source = x + r * stride;
    auto* target = reinterpret_cast<uint16_t*>(out + r * cols);
    size_t c = 0;
    for (; c + 2 * kLanes <= cols; c += 2 * kLanes) {
      // The second operand fills the low half, so the later columns are passed first.
      const __m512bh pair = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(source + c + kLanes), _mm512_loadu_ps(source + c));
      _mm512_storeu_si512(target + c, reinterpret_cast<__m512i>(pair));
    }
    for (; c < cols; c += kLanes) {
      // With 5 columns left the mask is 0x1F, which keeps the load inside the row and the store
      // off the next one.
      const auto mask = static_cast<__mmask16>(cols - c >= kLanes ? 0xFFFF : (1u << (cols - c)) - 1);
      const __m256bh values = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, source + c));
      _mm256_mask_storeu_epi16(target + c, mask, reinterpret_cast<__m256i>(values));
    }
  }
}

}  // namespace quorvane::kernels::avx512
