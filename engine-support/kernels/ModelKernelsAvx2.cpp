/*
 * Computes matrix-vector products and weighted row sums eight values at a time. The exported
 * overloads forward to the templates productRows and rowSum, where load8 and loadOne hide the
 * storage type by widening it to float. Each template takes its widest blocks first, then single
 * rows or vectors, then scalar leftovers. The instructions include FMA and F16C as well as AVX2,
 * so the CPU must be checked before a call, as ModelKernels.cpp does through runsAvx2. Fused
 * multiply-adds round once, so results can differ in the last bits from the portable loops.
 */
#include <immintrin.h>

#include "engine-support/kernels/KernelsAvx2.h"

namespace quorvane::kernels::avx2 {
namespace {

// Float16's layout without its inline conversions, which must not be compiled here.
struct Half {
  // Must stay the only member: the casts from Float16 pointers rely on Half having the same size,
  // so that stride still counts elements.
  uint16_t bits;
};

// Tied to the accumulators s0 to s3 and the four results of horizontalSums; it cannot be changed
// alone.
constexpr size_t kRowBlock = 4;                     // rows per pass: four independent sums share each load of x

inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const Half* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
inline __m256 load8(const int8_t* p) {
  // Loads exactly 8 bytes, so the last full vector of a row reads nothing beyond it. Sign
  // extension keeps negative codes negative, and their conversion to float is exact.
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline float loadOne(const float* p) { return *p; }
inline float loadOne(const int8_t* p) { return *p; }
inline float loadOne(const Half* p) { return _cvtsh_ss(p->bits); }

inline float horizontalSum(__m256 v) {
  // Folds 8 lanes to 4, 2 and 1: lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20, then 36.
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(half, _mm_movehdup_ps(half)));
}

// The four lane sums of a, b, c, d.
inline __m128 horizontalSums(__m256 a, __m256 b, __m256 c, __m256 d) {
  // hadd works within each 128-bit half, so after two rounds both halves hold partial sums in the
  // order a, b, c, d; adding the halves completes them.
  const __m256 pairs = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
}

// y[r] = (y[r] if accumulating) + scale[r] · Σ_c m[r·stride + c] · x[c] for r in [begin, end); the scale
// is 1 without `scales`.
template <typename T>
void productRows(const T* m, const float* scales, size_t stride, size_t cols, const float* x, float* y, size_t begin,
                 size_t end, bool accumulate) {
  // With eight lanes, 19 columns give 16 here and leave 3 to the scalar loops, which keeps vector
  // loads inside the row.
  const size_t vectorCols = cols / kLanes * kLanes;
  size_t r = begin;
  for (; r + kRowBlock <= end; r += kRowBlock) {
    const T* row = m + r * stride;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (size_t c = 0; c < vectorCols; c += kLanes) {
      const __m256 xs = _mm256_loadu_ps(x + c);
      s0 = _mm256_fmadd_ps(load8(row + c), xs, s0);
      s1 = _mm256_fmadd_ps(load8(row + stride + c), xs, s1);
      s2 = _mm256_fmadd_ps(load8(row + 2 * stride + c), xs, s2);
      s3 = _mm256_fmadd_ps(load8(row + 3 * stride + c), xs, s3);
    }
    // _mm_store_ps needs a 16-byte aligned address.
    alignas(16) float sums[kRowBlock];
    _mm_store_ps(sums, horizontalSums(s0, s1, s2, s3));
    for (size_t i = 0; i < kRowBlock; ++i) {
      // The tail columns join before the scale is applied, since the scale covers the whole row's
      // sum.
      for (size_t c = vectorCols; c < cols; ++c) sums[i] += loadOne(row + i * stride + c) * x[c];
      if (scales) sums[i] *= scales[r + i];
      y[r + i] = accumulate ? y[r + i] + sums[i] : sums[i];
    }
  }
  // Takes the at most three rows left over: [0, 10) is two passes of four, then rows 8 and 9.
  for (; r < end; ++r) {
    const T* row = m + r * stride;
    __m256 lanes = _mm256_setzero_ps();
    for (size_t c = 0; c < vectorCols; c += kLanes) lanes = _mm256_fmadd_ps(load8(row + c), _mm256_loadu_ps(x + c), lanes);
    float sum = horizontalSum(lanes);
    for (size_t c = vectorCols; c < cols; ++c) sum += loadOne(row + c) * x[c];
    if (scales) sum *= scales[r];
    y[r] = accumulate ? y[r] + sum : sum;
  }
}

// out[c] = Σ_r w[r] · m[r·stride + c], a block of columns kept in registers across all rows at a time.
template <typename T>
void rowSum(const T* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  // 45 columns split into one block of 32, one vector of 8 and 5 scalar columns.
  constexpr size_t kBlock = 4 * kLanes;
  size_t c = 0;
  for (; c + kBlock <= cols; c += kBlock) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (size_t r = 0; r < rows; ++r) {
      const T* row = m + r * stride + c;
      const __m256 weight = _mm256_broadcast_ss(w + r);
      s0 = _mm256_fmadd_ps(load8(row), weight, s0);
      s1 = _mm256_fmadd_ps(load8(row + kLanes), weight, s1);
      s2 = _mm256_fmadd_ps(load8(row + 2 * kLanes), weight, s2);
      s3 = _mm256_fmadd_ps(load8(row + 3 * kLanes), weight, s3);
    }
    // Written once per block, after the last row, so earlier contents of out do not matter and
    // zero rows give zeros.
    _mm256_storeu_ps(out + c, s0);
    _mm256_storeu_ps(out + c + kLanes, s1);
    _mm256_storeu_ps(out + c + 2 * kLanes, s2);
    _mm256_storeu_ps(out + c + 3 * kLanes, s3);
  }
  for (; c + kLanes <= cols; c += kLanes) {
    __m256 sum = _mm256_setzero_ps();
    for (size_t r = 0; r < rows; ++r) sum = _mm256_fmadd_ps(load8(m + r * stride + c), _mm256_broadcast_ss(w + r), sum);
    _mm256_storeu_ps(out + c, sum);
  }
  for (; c < cols; ++c) {
    float sum = 0.0f;
    for (size_t r = 0; r < rows; ++r) sum += loadOne(m + r * stride + c) * w[r];
    out[c] = sum;
  }
}

}  // namespace

void multiplyRows(const float* m, size_t stride, size_t cols, const float* x, float* y, size_t begin, size_t end,
                  bool accumulate) {
  productRows(m, nullptr, stride, cols, x, y, begin, end, accumulate);
}

void multiplyRows(const Float16* m, size_t stride, size_t cols, const float* x, float* y, size_t begin, size_t end,
                  bool accumulate) {
  productRows(reinterpret_cast<const Half*>(m), nullptr, stride, cols, x, y, begin, end, accumulate);
}

void multiplyRows(const int8_t* m, const float* scales, size_t stride, size_t cols, const float* x, float* y,
                  size_t begin, size_t end, bool accumulate) {
  productRows(m, scales, stride, cols, x, y, begin, end, accumulate);
}

void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  rowSum(m, rows, cols, stride, w, out);
}

void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  rowSum(reinterpret_cast<const Half*>(m), rows, cols, stride, w, out);
}

}  // namespace quorvane::kernels::avx2
