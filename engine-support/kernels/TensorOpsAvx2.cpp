#include <immintrin.h>

#include "engine-support/kernels/ExpLogConstants.h"
#include "engine-support/kernels/KernelsAvx2.h"

namespace quorvane::kernels::avx2 {
namespace {

using namespace exp_log;

constexpr float kInfinity = __builtin_huge_valf();
constexpr float kNaN = __builtin_nanf("");
constexpr float kSmallestNormal = 0x1p-126f;

// e^x for eight lanes: range reduction to r in [-ln2/2, ln2/2] and a degree-6 polynomial, 2^n applied as
// two factors so that n = 128 and n = -126 stay representable; 0 below kExpLowest, +inf above kExpHighest.
inline __m256 expVector(__m256 x) {
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLowest)), _mm256_set1_ps(kExpHighest));
  const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(clamped, _mm256_set1_ps(kLog2e), _mm256_set1_ps(0.5f)));
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), clamped);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
  __m256 p = _mm256_set1_ps(kExpPolynomial[0]);
  for (int k = 1; k < kExpTerms; ++k) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpPolynomial[k]));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i exponent = _mm256_cvtps_epi32(n), half = _mm256_srai_epi32(exponent, 1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 lowScale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
  const __m256 highScale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(exponent, half), bias), 23));
  __m256 result = _mm256_mul_ps(_mm256_mul_ps(y, lowScale), highScale);
  result = _mm256_blendv_ps(result, _mm256_setzero_ps(), _mm256_cmp_ps(x, _mm256_set1_ps(kExpLowest), _CMP_LT_OQ));
  result = _mm256_blendv_ps(result, _mm256_set1_ps(kInfinity),
                            _mm256_cmp_ps(x, _mm256_set1_ps(kExpHighest), _CMP_GT_OQ));
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// ln x for eight lanes: x = m · 2^e with m in [√½, √2), ln m by the Cephes polynomial in m − 1, and
// e · ln 2 added in two parts. Zero gives −inf, negatives NaN, +inf and NaN themselves; subnormals are
// scaled into the normal range first.
inline __m256 logVector(__m256 x) {
  const __m256 smallest = _mm256_set1_ps(kSmallestNormal);
  const __m256 subnormal = _mm256_cmp_ps(x, smallest, _CMP_LT_OQ);
  const __m256 scaled = _mm256_blendv_ps(x, _mm256_mul_ps(x, _mm256_set1_ps(8388608.0f)), subnormal);  // × 2^23
  const __m256i bits = _mm256_castps_si256(scaled);
  __m256 exponent = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
  exponent = _mm256_sub_ps(exponent, _mm256_and_ps(subnormal, _mm256_set1_ps(23.0f)));
  // m in [0.5, 1); below √½ it is doubled (and the exponent lowered) so that m − 1 stays small.
  __m256 m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)),
                                                 _mm256_set1_epi32(0x3F000000)));
  const __m256 low = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
  exponent = _mm256_sub_ps(exponent, _mm256_and_ps(low, _mm256_set1_ps(1.0f)));
  m = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(low, m)), _mm256_set1_ps(1.0f));
  const __m256 z = _mm256_mul_ps(m, m);
  __m256 p = _mm256_set1_ps(kLogPolynomial[0]);
  for (int k = 1; k < kLogTerms; ++k) p = _mm256_fmadd_ps(p, m, _mm256_set1_ps(kLogPolynomial[k]));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, m), z);
  y = _mm256_fmadd_ps(exponent, _mm256_set1_ps(kLn2Low), y);
  y = _mm256_fnmadd_ps(z, _mm256_set1_ps(0.5f), y);
  __m256 result = _mm256_fmadd_ps(exponent, _mm256_set1_ps(kLn2High), _mm256_add_ps(m, y));
  const __m256 infinity = _mm256_set1_ps(kInfinity);
  result = _mm256_blendv_ps(result, _mm256_sub_ps(_mm256_setzero_ps(), infinity), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ));
  result = _mm256_blendv_ps(result, infinity, _mm256_cmp_ps(x, infinity, _CMP_EQ_OQ));
  return _mm256_blendv_ps(result, _mm256_set1_ps(kNaN),
                          _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NGE_UQ));  // negative or NaN
}

inline float horizontalSum(__m256 v) {
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(half, _mm_movehdup_ps(half)));
}

// Lanes [0, remaining) set: the last, partial vector of a row goes through masked loads and stores.
inline __m256i maskOfFirst(size_t remaining) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(remaining)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

inline double horizontalSum(__m256d v) {
  const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
}

// Applies `function` to every vector of x and the masked tail, storing into out.
template <typename Function>
inline void map(const float* x, size_t count, float* out, Function function) {
  const size_t vectorEnd = count / kLanes * kLanes;
  for (size_t i = 0; i < vectorEnd; i += kLanes) _mm256_storeu_ps(out + i, function(_mm256_loadu_ps(x + i)));
  if (vectorEnd == count) return;
  const __m256i mask = maskOfFirst(count - vectorEnd);
  _mm256_maskstore_ps(out + vectorEnd, mask, function(_mm256_maskload_ps(x + vectorEnd, mask)));
}

// out[i] = e^(x[i] − shift) unless out is null; returns their sum, accumulated in double or in float.
template <bool kDoubleSum>
auto sumOfShiftedExp(const float* x, size_t count, float shift, float* out) {
  const size_t vectorEnd = count / kLanes * kLanes;
  const __m256 shiftLanes = _mm256_set1_ps(shift);
  __m256 floatTotals = _mm256_setzero_ps();
  __m256d doubleTotals = _mm256_setzero_pd();
  auto add = [&](__m256 terms) {
    if constexpr (kDoubleSum) {
      const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(terms));
      doubleTotals = _mm256_add_pd(doubleTotals, _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_extractf128_ps(terms, 1))));
    } else {
      floatTotals = _mm256_add_ps(floatTotals, terms);
    }
  };
  for (size_t i = 0; i < vectorEnd; i += kLanes) {
    const __m256 terms = expVector(_mm256_sub_ps(_mm256_loadu_ps(x + i), shiftLanes));
    if (out) _mm256_storeu_ps(out + i, terms);
    add(terms);
  }
  if (vectorEnd < count) {
    const __m256i mask = maskOfFirst(count - vectorEnd);
    const __m256 terms = _mm256_and_ps(expVector(_mm256_sub_ps(_mm256_maskload_ps(x + vectorEnd, mask), shiftLanes)),
                                       _mm256_castsi256_ps(mask));  // the masked-off lanes hold e^(0 − shift)
    if (out) _mm256_maskstore_ps(out + vectorEnd, mask, terms);
    add(terms);
  }
  if constexpr (kDoubleSum) return horizontalSum(doubleTotals);
  else return horizontalSum(floatTotals);
}

}  // namespace

void exp(const float* x, size_t count, float* out) { map(x, count, out, expVector); }

void log(const float* x, size_t count, float* out) { map(x, count, out, logVector); }

float max(const float* x, size_t count) {
  const size_t vectorEnd = count / kLanes * kLanes;
  const __m256 lowest = _mm256_set1_ps(-kInfinity);
  __m256 lanes = lowest;
  for (size_t i = 0; i < vectorEnd; i += kLanes) lanes = _mm256_max_ps(lanes, _mm256_loadu_ps(x + i));
  if (vectorEnd < count) {
    const __m256i mask = maskOfFirst(count - vectorEnd);
    const __m256 tail = _mm256_blendv_ps(lowest, _mm256_maskload_ps(x + vectorEnd, mask), _mm256_castsi256_ps(mask));
    lanes = _mm256_max_ps(lanes, tail);
  }
  __m128 half = _mm_max_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
  half = _mm_max_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_max_ss(half, _mm_movehdup_ps(half)));
}

float sum(const float* x, size_t count) {
  const size_t vectorEnd = count / kLanes * kLanes;
  __m256 totals = _mm256_setzero_ps();
  for (size_t i = 0; i < vectorEnd; i += kLanes) totals = _mm256_add_ps(totals, _mm256_loadu_ps(x + i));
  if (vectorEnd < count) totals = _mm256_add_ps(totals, _mm256_maskload_ps(x + vectorEnd, maskOfFirst(count - vectorEnd)));
  return horizontalSum(totals);
}

double sumOfExp(const float* x, size_t count, float shift, float* out) {
  return sumOfShiftedExp<true>(x, count, shift, out);
}

float softmaxNumerators(float* x, size_t count, float shift) { return sumOfShiftedExp<false>(x, count, shift, x); }

}  // namespace quorvane::kernels::avx2
