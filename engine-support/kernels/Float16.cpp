#include "engine-support/kernels/Float16.h"

namespace quorvane {

void convertFloatToHalf(const float* source, Float16* destination, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
  }
  for (; i < count; ++i) destination[i] = Float16(source[i]);
}

void convertHalfToFloat(const Float16* source, float* destination, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
  }
  for (; i < count; ++i) destination[i] = source[i].toFloat();
}

}  // namespace quorvane
