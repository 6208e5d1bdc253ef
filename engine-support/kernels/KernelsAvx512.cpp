#include "engine-support/kernels/KernelsAvx512.h"

#include <immintrin.h>

#include "engine-support/kernels/ExpLogConstants.h"

namespace quorvane::kernels::avx512 {
namespace {

constexpr size_t kLanes = 16;

inline __mmask16 maskOfFirst(size_t remaining) {
  return static_cast<__mmask16>(remaining >= kLanes ? 0xFFFF : (1u << remaining) - 1);
}

// e^x for sixteen lanes with x ≤ 0 or NaN, as a shifted softmax score is: the exp kernels' range
// reduction and polynomial, with 2^n applied by scalef, which goes to zero smoothly below the normal
// range. NaN stays NaN (max returns its second operand when one is NaN).
inline __m512 expOfNonPositive(__m512 x) {
  using namespace exp_log;
  const __m512 clamped = _mm512_max_ps(_mm512_set1_ps(kExpLowest - 16.0f), x);
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(clamped, _mm512_set1_ps(kLog2e)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2High), clamped);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Low), r);
  __m512 p = _mm512_set1_ps(kExpPolynomial[0]);
  for (int k = 1; k < kExpTerms; ++k) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPolynomial[k]));
  const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(y, n);
}

// Horizontal reduction through memory: once a row, so its cost does not matter.
template <typename Combine>
float reduce(__m512 lanes, Combine combine) {
  alignas(64) float values[kLanes];
  _mm512_store_ps(values, lanes);
  float result = values[0];
  for (size_t i = 1; i < kLanes; ++i) result = combine(result, values[i]);
  return result;
}

float rowMaximum(const float* row, size_t cols) {
  const __m512 lowest = _mm512_set1_ps(-__builtin_huge_valf());
  __m512 lanes = lowest;
  size_t c = 0;
  for (; c + kLanes <= cols; c += kLanes) lanes = _mm512_max_ps(lanes, _mm512_loadu_ps(row + c));
  if (c < cols) lanes = _mm512_max_ps(lanes, _mm512_mask_loadu_ps(lowest, maskOfFirst(cols - c), row + c));
  return reduce(lanes, [](float a, float b) { return a > b ? a : b; });
}

// e^(row − its maximum) for every value of a row, each pair of vectors of terms handed to
// storePair(first column, low sixteen, high sixteen) and the last columns' vectors to storeTail(first
// column, terms, mask of the columns they cover) as they are made; returns the terms' float32 sum. Pairs
// let a bfloat16 store round thirty-two terms in one instruction.
template <typename StorePair, typename StoreTail>
float exponentiateRow(const float* row, size_t cols, StorePair storePair, StoreTail storeTail) {
  const __m512 shift = _mm512_set1_ps(rowMaximum(row, cols));
  __m512 totals = _mm512_setzero_ps();
  size_t c = 0;
  for (; c + 2 * kLanes <= cols; c += 2 * kLanes) {
    const __m512 low = expOfNonPositive(_mm512_sub_ps(_mm512_loadu_ps(row + c), shift));
    const __m512 high = expOfNonPositive(_mm512_sub_ps(_mm512_loadu_ps(row + c + kLanes), shift));
    totals = _mm512_add_ps(totals, _mm512_add_ps(low, high));
    storePair(c, low, high);
  }
  for (; c < cols; c += kLanes) {
    const __mmask16 mask = maskOfFirst(cols - c);
    const __m512 shifted = _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, row + c), shift);
    const __m512 terms = _mm512_maskz_mov_ps(mask, expOfNonPositive(shifted));
    totals = _mm512_add_ps(totals, terms);
    storeTail(c, terms, mask);
  }
  return reduce(totals, [](float a, float b) { return a + b; });
}

}  // namespace

void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out) {
  for (size_t r = 0; r < rows; ++r) {
    const float* source = x + r * stride;
    auto* target = reinterpret_cast<uint16_t*>(out + r * cols);
    size_t c = 0;
    for (; c + 2 * kLanes <= cols; c += 2 * kLanes) {
      const __m512bh pair = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(source + c + kLanes), _mm512_loadu_ps(source + c));
      _mm512_storeu_si512(target + c, reinterpret_cast<__m512i>(pair));
    }
    for (; c < cols; c += kLanes) {
      const __mmask16 mask = maskOfFirst(cols - c);
      const __m256bh values = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, source + c));
      _mm256_mask_storeu_epi16(target + c, mask, reinterpret_cast<__m256i>(values));
    }
  }
}

float largestMagnitude(const float* x, size_t rows, size_t cols, size_t stride) {
  __m512 largest = _mm512_setzero_ps();
  __mmask16 notANumber = 0;
  for (size_t r = 0; r < rows; ++r) {
    const float* row = x + r * stride;
    for (size_t c = 0; c < cols; c += kLanes) {
      const __m512 values = _mm512_maskz_loadu_ps(maskOfFirst(cols - c), row + c);
      notANumber |= _mm512_cmp_ps_mask(values, values, _CMP_UNORD_Q);
      largest = _mm512_max_ps(largest, _mm512_abs_ps(values));
    }
  }
  if (notANumber) return __builtin_huge_valf();
  return reduce(largest, [](float a, float b) { return a > b ? a : b; });
}

void convertToInt8(const float* x, size_t rows, size_t cols, size_t stride, float inverseScale, int8_t* out) {
  const __m512 factor = _mm512_set1_ps(inverseScale), limit = _mm512_set1_ps(127.0f);
  for (size_t r = 0; r < rows; ++r) {
    const float* source = x + r * stride;
    int8_t* target = out + r * cols;
    for (size_t c = 0; c < cols; c += kLanes) {
      const __mmask16 mask = maskOfFirst(cols - c);
      // min/max return their second operand for NaN: a NaN becomes +127 here, harmless as its product's
      // scale is then not finite anyway.
      __m512 scaled = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, source + c), factor);
      scaled = _mm512_max_ps(_mm512_min_ps(scaled, limit), _mm512_sub_ps(_mm512_setzero_ps(), limit));
      const __m512i integers = _mm512_cvt_roundps_epi32(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      _mm_mask_storeu_epi8(target + c, mask, _mm512_cvtsepi32_epi8(integers));
    }
  }
}

void softmaxNumeratorRows(float* x, size_t rows, size_t cols, float* inverseSums) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    auto storePair = [&](size_t c, __m512 low, __m512 high) {
      _mm512_storeu_ps(row + c, low);
      _mm512_storeu_ps(row + c + kLanes, high);
    };
    auto storeTail = [&](size_t c, __m512 terms, __mmask16 mask) { _mm512_mask_storeu_ps(row + c, mask, terms); };
    inverseSums[r] = 1.0f / exponentiateRow(row, cols, storePair, storeTail);
  }
}

void softmaxNumeratorsToBFloat16(const float* x, size_t rows, size_t cols, BFloat16* out, float* inverseSums) {
  for (size_t r = 0; r < rows; ++r) {
    auto* target = reinterpret_cast<uint16_t*>(out + r * cols);
    auto storePair = [&](size_t c, __m512 low, __m512 high) {
      _mm512_storeu_si512(target + c, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low)));
    };
    auto storeTail = [&](size_t c, __m512 terms, __mmask16 mask) {
      _mm256_mask_storeu_epi16(target + c, mask, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(terms)));
    };
    inverseSums[r] = 1.0f / exponentiateRow(x + r * cols, cols, storePair, storeTail);
  }
}

}  // namespace quorvane::kernels::avx512
