/*
 * Converts arrays between float and half precision with F16C instructions, eight values at a time,
 * then one by one for the rest.
 */
#include <immintrin.h>

#include "engine-support/kernels/KernelsAvx2.h"

namespace quorvane::kernels::avx2 {

void convertFloatToHalf(const float* source, Float16* destination, size_t count) {
  auto* target = reinterpret_cast<uint16_t*>(destination);
  size_t i = 0;
  // For a count of 19, two vectors cover 16 values and the last loop takes 3, so nothing past the
  // arrays is touched.
  for (; i + kLanes <= count; i += kLanes) {
    const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), halves);
  }
  // The rounding mode matches the vector loop's, so a value's result does not depend on its
  // position.
  for (; i < count; ++i) target[i] = static_cast<uint16_t>(_cvtss_sh(source[i], _MM_FROUND_TO_NEAREST_INT));
}

void convertHalfToFloat(const Float16* source, float* destination, size_t count) {
  const auto* halves = reinterpret_cast<const uint16_t*>(source);
  size_t i = 0;
  for (; i + kLanes <= count; i += kLanes)
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i))));
  for (; i < count; ++i) destination[i] = _cvtsh_ss(halves[i]);
}

}  // namespace quorvane::kernels::avx2
