#include "engine-support/kernels/TensorOps.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace quorvane::ops {
namespace {

constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f;  // ln 2 split in two so that n·ln2 is exact in the high part
constexpr float kLn2Low = -2.12194440e-4f;
constexpr float kExpLowest = -87.33654f;  // below this e^x is not a normal float
constexpr float kExpHighest = 88.72283f;

// e^x by range reduction to r in [-ln2/2, ln2/2] and a degree-6 polynomial; branch-free so that loops
// over it vectorise.
inline float expKernel(float x) {
  float clamped = std::min(std::max(x, kExpLowest), kExpHighest);
  float n = std::floor(clamped * kLog2e + 0.5f);
  float r = clamped - n * kLn2High - n * kLn2Low;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  float y = p * r * r + r + 1.0f;
  // 2^n as two factors, so that n = 128 (just below the float maximum) and n = -126 stay representable.
  const int32_t exponent = static_cast<int32_t>(n), half = exponent >> 1;
  float result = y * std::bit_cast<float>((half + 127) << 23) * std::bit_cast<float>((exponent - half + 127) << 23);
  result = x < kExpLowest ? 0.0f : result;
  result = x > kExpHighest ? std::numeric_limits<float>::infinity() : result;
  return x != x ? x : result;
}

constexpr size_t kLanes = 8;

// expKernel for eight lanes at once (the compiler does not vectorise expKernel's select chain).
inline __m256 expVector(__m256 x) {
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLowest)), _mm256_set1_ps(kExpHighest));
  const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(clamped, _mm256_set1_ps(kLog2e), _mm256_set1_ps(0.5f)));
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), clamped);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  for (float coefficient : {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f})
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(coefficient));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i exponent = _mm256_cvtps_epi32(n), half = _mm256_srai_epi32(exponent, 1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 lowScale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
  const __m256 highScale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(exponent, half), bias), 23));
  __m256 result = _mm256_mul_ps(_mm256_mul_ps(y, lowScale), highScale);
  result = _mm256_blendv_ps(result, _mm256_setzero_ps(), _mm256_cmp_ps(x, _mm256_set1_ps(kExpLowest), _CMP_LT_OQ));
  result = _mm256_blendv_ps(result, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                            _mm256_cmp_ps(x, _mm256_set1_ps(kExpHighest), _CMP_GT_OQ));
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// ln x for eight lanes: x = m · 2^e with m in [√½, √2), ln m by the Cephes polynomial in m − 1, and
// e · ln 2 added in two parts. Zero gives −inf, negatives NaN, +inf and NaN themselves; subnormals are
// scaled into the normal range first.
inline __m256 logVector(__m256 x) {
  const __m256 smallest = _mm256_set1_ps(std::numeric_limits<float>::min());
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
  __m256 p = _mm256_set1_ps(7.0376836292e-2f);
  for (float coefficient : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f,
                            -1.6668057665e-1f, 2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f})
    p = _mm256_fmadd_ps(p, m, _mm256_set1_ps(coefficient));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, m), z);
  y = _mm256_fmadd_ps(exponent, _mm256_set1_ps(kLn2Low), y);
  y = _mm256_fnmadd_ps(z, _mm256_set1_ps(0.5f), y);
  __m256 result = _mm256_fmadd_ps(exponent, _mm256_set1_ps(kLn2High), _mm256_add_ps(m, y));
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  result = _mm256_blendv_ps(result, _mm256_sub_ps(_mm256_setzero_ps(), infinity), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ));
  result = _mm256_blendv_ps(result, infinity, _mm256_cmp_ps(x, infinity, _CMP_EQ_OQ));
  return _mm256_blendv_ps(result, _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN()),
                          _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NGE_UQ));  // negative or NaN
}

float horizontalSum(__m256 v) {
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(half, _mm_movehdup_ps(half)));
}

float maxOf(std::span<const float> x) {
  const size_t vectorEnd = x.size() / kLanes * kLanes;
  __m256 lanes = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < vectorEnd; i += kLanes) lanes = _mm256_max_ps(lanes, _mm256_loadu_ps(x.data() + i));
  alignas(32) float partial[kLanes];
  _mm256_store_ps(partial, lanes);
  float best = *std::max_element(partial, partial + kLanes);
  for (size_t i = vectorEnd; i < x.size(); ++i) best = std::max(best, x[i]);
  return best;
}

}  // namespace

void exp(std::span<const float> x, std::span<float> out) {
  const size_t vectorEnd = x.size() / kLanes * kLanes;
  for (size_t i = 0; i < vectorEnd; i += kLanes) _mm256_storeu_ps(out.data() + i, expVector(_mm256_loadu_ps(x.data() + i)));
  for (size_t i = vectorEnd; i < x.size(); ++i) out[i] = expKernel(x[i]);
}

void log(std::span<const float> x, std::span<float> out) {
  const size_t vectorEnd = x.size() / kLanes * kLanes;
  for (size_t i = 0; i < vectorEnd; i += kLanes) _mm256_storeu_ps(out.data() + i, logVector(_mm256_loadu_ps(x.data() + i)));
  for (size_t i = vectorEnd; i < x.size(); ++i) out[i] = std::log(x[i]);
}

float sum(std::span<const float> x) {
  float total = 0.0f;
#pragma omp simd reduction(+ : total)
  for (size_t i = 0; i < x.size(); ++i) total += x[i];
  return total;
}

void softmax(std::span<const float> x, std::span<float> out) {
  const float shift = maxOf(x);
  const float* in = x.data();
  float* result = out.data();
  double total = 0.0;  // a float sum over a vocabulary-sized row loses about 1e-5
#pragma omp simd reduction(+ : total)
  for (size_t i = 0; i < x.size(); ++i) {
    result[i] = expKernel(in[i] - shift);
    total += result[i];
  }
  const float inverse = static_cast<float>(1.0 / total);
#pragma omp simd
  for (size_t i = 0; i < x.size(); ++i) result[i] *= inverse;
}

float softmaxNumerators(std::span<float> x) {
  const float shift = maxOf(x);
  const size_t vectorEnd = x.size() / kLanes * kLanes;
  const __m256 shiftLanes = _mm256_set1_ps(shift);
  __m256 totals = _mm256_setzero_ps();
  for (size_t i = 0; i < vectorEnd; i += kLanes) {
    const __m256 value = expVector(_mm256_sub_ps(_mm256_loadu_ps(x.data() + i), shiftLanes));
    _mm256_storeu_ps(x.data() + i, value);
    totals = _mm256_add_ps(totals, value);
  }
  float total = horizontalSum(totals);
  for (size_t i = vectorEnd; i < x.size(); ++i) total += x[i] = expKernel(x[i] - shift);
  return total;
}

float logSumExp(std::span<const float> x) {
  const float shift = maxOf(x);
  if (x.empty() || shift == -std::numeric_limits<float>::infinity()) return -std::numeric_limits<float>::infinity();
  double total = 0.0;
  const float* in = x.data();
#pragma omp simd reduction(+ : total)
  for (size_t i = 0; i < x.size(); ++i) total += expKernel(in[i] - shift);
  return shift + static_cast<float>(std::log(total));
}

void logSoftmax(std::span<const float> x, std::span<float> out) {
  const float normaliser = logSumExp(x);
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] - normaliser;
}

void cumulativeSum(std::span<const float> x, std::span<float> out) {
  float running = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) out[i] = running += x[i];
}

size_t argmax(std::span<const float> x) {
  size_t best = 0;
  while (best < x.size() && std::isnan(x[best])) ++best;
  for (size_t i = best + 1; i < x.size(); ++i)
    if (x[i] > x[best]) best = i;
  return best;
}

size_t topK(std::span<const float> x, size_t k, std::span<float> values, std::span<int32_t> indices) {
  const size_t taken = std::min(k, x.size());
  std::vector<int32_t> order(x.size());
  std::iota(order.begin(), order.end(), 0);
  auto larger = [&](int32_t a, int32_t b) { return x[a] > x[b] || (x[a] == x[b] && a < b); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(taken), order.end(), larger);
  for (size_t i = 0; i < taken; ++i) {
    indices[i] = order[i];
    values[i] = x[order[i]];
  }
  return taken;
}

void gather(std::span<const float> x, std::span<const int32_t> indices, std::span<float> out) {
  for (size_t i = 0; i < indices.size(); ++i) out[i] = x[static_cast<size_t>(indices[i])];
}

namespace reference {

void exp(std::span<const float> x, std::span<float> out) {
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(std::exp(static_cast<double>(x[i])));
}

void softmax(std::span<const float> x, std::span<float> out) {
  double shift = -INFINITY, total = 0;
  for (float v : x) shift = std::max<double>(shift, v);
  for (float v : x) total += std::exp(v - shift);
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(std::exp(x[i] - shift) / total);
}

float logSumExp(std::span<const float> x) {
  double shift = -INFINITY, total = 0;
  for (float v : x) shift = std::max<double>(shift, v);
  if (shift == -INFINITY) return -std::numeric_limits<float>::infinity();
  for (float v : x) total += std::exp(v - shift);
  return static_cast<float>(shift + std::log(total));
}

void logSoftmax(std::span<const float> x, std::span<float> out) {
  const double normaliser = logSumExp(x);
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i] - normaliser);
}

}  // namespace reference
}  // namespace quorvane::ops
