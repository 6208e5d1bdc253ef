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

// The sum of one row with x: the rows left over after the four-row blocks.
template <typename T>
inline float rowProduct(const T* row, size_t cols, size_t vectorCols, const float* x) {
  __m256 lanes = _mm256_setzero_ps();
  for (size_t c = 0; c < vectorCols; c += kLanes) lanes = _mm256_fmadd_ps(load8(row + c), _mm256_loadu_ps(x + c), lanes);
  float sum = horizontalSum(lanes);
  for (size_t c = vectorCols; c < cols; ++c) sum += loadOne(row + c) * x[c];
  return sum;
}

// y[r] = (y[r] if accumulating) + scale[r] · sums[i] for the rows r = first + i of a block.
inline void storeBlock(float* sums, size_t count, const float* scales, size_t first, float* y, bool accumulate) {
  for (size_t i = 0; i < count; ++i) {
    if (scales) sums[i] *= scales[first + i];
    y[first + i] = accumulate ? y[first + i] + sums[i] : sums[i];
  }
}

// Four rows of a matrix stored row by row, `stride` elements apart.
template <typename T>
struct RowMajorBlock {
  const T* row;
  size_t stride;
  __m256 load(size_t i, size_t c) const { return load8(row + i * stride + c); }
  float loadOne(size_t i, size_t c) const { return avx2::loadOne(row + i * stride + c); }
  void prefetch(size_t) const {}
};

// Four rows packed by packRows: eight columns of each row in turn, one sequential stream.
struct PackedBlock {
  static constexpr size_t kPrefetchDistance = 1024;  // bytes ahead: a few hundred cycles of streaming
  const int8_t* block;
  __m256 load(size_t i, size_t c) const { return load8(block + c * kRowBlock + i * kLanes); }
  float loadOne(size_t i, size_t c) const { return block[(c - c % kLanes) * kRowBlock + i * kLanes + c % kLanes]; }
  void prefetch(size_t c) const {
    _mm_prefetch(reinterpret_cast<const char*>(block + c * kRowBlock + kPrefetchDistance), _MM_HINT_T0);
  }
};

// Four rows against N ≤ 2 vectors (xStride apart), loading each weight once for all of them; sums[v][i]
// is row i's sum with vector v. Every vector's sum is computed exactly as for N = 1, whatever the layout,
// so neither batching vectors nor packing rows changes a result.
template <size_t N, typename Block>
inline void blockSums(const Block& rows, size_t cols, size_t vectorCols, const float* x, size_t xStride,
                      float (*sums)[kRowBlock]) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  for (size_t c = 0; c < vectorCols; c += kLanes) {
    rows.prefetch(c);
    const __m256 w0 = rows.load(0, c), w1 = rows.load(1, c), w2 = rows.load(2, c), w3 = rows.load(3, c);
    const __m256 xa = _mm256_loadu_ps(x + c);
    a0 = _mm256_fmadd_ps(w0, xa, a0);
    a1 = _mm256_fmadd_ps(w1, xa, a1);
    a2 = _mm256_fmadd_ps(w2, xa, a2);
    a3 = _mm256_fmadd_ps(w3, xa, a3);
    if constexpr (N == 2) {
      const __m256 xb = _mm256_loadu_ps(x + xStride + c);
      b0 = _mm256_fmadd_ps(w0, xb, b0);
      b1 = _mm256_fmadd_ps(w1, xb, b1);
      b2 = _mm256_fmadd_ps(w2, xb, b2);
      b3 = _mm256_fmadd_ps(w3, xb, b3);
    }
  }
  _mm_storeu_ps(sums[0], horizontalSums(a0, a1, a2, a3));
  if constexpr (N == 2) _mm_storeu_ps(sums[1], horizontalSums(b0, b1, b2, b3));
  for (size_t v = 0; v < N; ++v)
    for (size_t i = 0; i < kRowBlock; ++i)
      for (size_t c = vectorCols; c < cols; ++c) sums[v][i] += rows.loadOne(i, c) * x[v * xStride + c];
}

// Two rows of a packed block (rows 2·half and 2·half + 1) against N ≤ 5 vectors, each weight loaded once
// for all of them: what a beam search's batch needs, where four rows by two vectors would load each
// weight twice or three times. sums[v] gets the two rows' sums, reduced as packedBlockSums reduces them,
// so every result is the same.
template <size_t N>
inline void packedPairSums(const int8_t* block, size_t half, size_t cols, const float* x, size_t xStride,
                           float (*sums)[kRowBlock]) {
  __m256 first[N], second[N];
#pragma GCC unroll 8
  for (size_t v = 0; v < N; ++v) first[v] = second[v] = _mm256_setzero_ps();
  const int8_t* rows = block + 2 * half * kLanes;
  for (size_t c = 0; c < cols; c += kLanes, rows += kRowBlock * kLanes) {
    const __m256 w0 = load8(rows), w1 = load8(rows + kLanes);
#pragma GCC unroll 8
    for (size_t v = 0; v < N; ++v) {
      const __m256 xs = _mm256_loadu_ps(x + v * xStride + c);
      first[v] = _mm256_fmadd_ps(w0, xs, first[v]);
      second[v] = _mm256_fmadd_ps(w1, xs, second[v]);
    }
  }
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (size_t v = 0; v < N; ++v) _mm_storeu_ps(sums[v], horizontalSums(first[v], second[v], zero, zero));
}

// The sums of a packed block's rows 2·half, 2·half + 1 for `count` ≤ 5 vectors.
inline void packedPairSums(size_t count, const int8_t* block, size_t half, size_t cols, const float* x,
                           size_t xStride, float (*sums)[kRowBlock]) {
  switch (count) {
    case 1: return packedPairSums<1>(block, half, cols, x, xStride, sums);
    case 2: return packedPairSums<2>(block, half, cols, x, xStride, sums);
    case 3: return packedPairSums<3>(block, half, cols, x, xStride, sums);
    case 4: return packedPairSums<4>(block, half, cols, x, xStride, sums);
    default: return packedPairSums<5>(block, half, cols, x, xStride, sums);
  }
}

// y[v][r] = (that if accumulating) + scale[r] · Σ_c m[r·stride + c] · x[v·xStride + c] for r in
// [begin, end) and each of `vectors` vectors; the scale is 1 without `scales`. Four rows at a time share
// each load of x, two vectors each load of the rows.
template <typename T>
void productRows(const T* m, const float* scales, size_t stride, size_t cols, const float* x, size_t vectors,
                 size_t xStride, float* const* y, size_t begin, size_t end, bool accumulate) {
  const size_t vectorCols = cols / kLanes * kLanes;
  size_t r = begin;
  for (; r + kRowBlock <= end; r += kRowBlock) {
    const T* row = m + r * stride;
    alignas(16) float sums[2][kRowBlock];
    for (size_t v = 0; v < vectors; v += 2) {
      const bool pair = v + 1 < vectors;
      const RowMajorBlock<T> rows{row, stride};
      if (pair) blockSums<2>(rows, cols, vectorCols, x + v * xStride, xStride, sums);
      else blockSums<1>(rows, cols, vectorCols, x + v * xStride, xStride, sums);
      storeBlock(sums[0], kRowBlock, scales, r, y[v], accumulate);
      if (pair) storeBlock(sums[1], kRowBlock, scales, r, y[v + 1], accumulate);
    }
  }
  for (; r < end; ++r)
    for (size_t v = 0; v < vectors; ++v) {
      float sum = rowProduct(m + r * stride, cols, vectorCols, x + v * xStride);
      storeBlock(&sum, 1, scales, r, y[v], accumulate);
    }
}

// out[v·outStride + c] = Σ_r w[v·wStride + r] · m[r·stride + c] for each of `vectors` weight vectors, two
// at a time sharing each load of the rows. Every column is one chain of multiply-adds over the rows in
// order, whatever the blocking, so batching vectors never changes a result.
template <typename T>
void rowSum(const T* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors, size_t wStride,
            float* out, size_t outStride) {
  constexpr size_t kBlock = 4 * kLanes;
  for (size_t v = 0; v < vectors; v += 2) {
    const bool pair = v + 1 < vectors;
    const float* wa = w + v * wStride;
    const float* wb = pair ? wa + wStride : wa;
    float* oa = out + v * outStride;
    float* ob = oa + outStride;
    size_t c = 0;
    for (; c + kBlock <= cols; c += kBlock) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (size_t r = 0; r < rows; ++r) {
        const T* row = m + r * stride + c;
        const __m256 m0 = load8(row), m1 = load8(row + kLanes), m2 = load8(row + 2 * kLanes), m3 = load8(row + 3 * kLanes);
        const __m256 weightA = _mm256_broadcast_ss(wa + r);
        a0 = _mm256_fmadd_ps(m0, weightA, a0);
        a1 = _mm256_fmadd_ps(m1, weightA, a1);
        a2 = _mm256_fmadd_ps(m2, weightA, a2);
        a3 = _mm256_fmadd_ps(m3, weightA, a3);
        if (pair) {
          const __m256 weightB = _mm256_broadcast_ss(wb + r);
          b0 = _mm256_fmadd_ps(m0, weightB, b0);
          b1 = _mm256_fmadd_ps(m1, weightB, b1);
          b2 = _mm256_fmadd_ps(m2, weightB, b2);
          b3 = _mm256_fmadd_ps(m3, weightB, b3);
        }
      }
      _mm256_storeu_ps(oa + c, a0);
      _mm256_storeu_ps(oa + c + kLanes, a1);
      _mm256_storeu_ps(oa + c + 2 * kLanes, a2);
      _mm256_storeu_ps(oa + c + 3 * kLanes, a3);
      if (pair) {
        _mm256_storeu_ps(ob + c, b0);
        _mm256_storeu_ps(ob + c + kLanes, b1);
        _mm256_storeu_ps(ob + c + 2 * kLanes, b2);
        _mm256_storeu_ps(ob + c + 3 * kLanes, b3);
      }
    }
    for (size_t u = v; u < v + (pair ? 2 : 1); ++u) {
      const float* weights = w + u * wStride;
      float* target = out + u * outStride;
      size_t k = c;
      for (; k + kLanes <= cols; k += kLanes) {
        __m256 sum = _mm256_setzero_ps();
        for (size_t r = 0; r < rows; ++r)
          sum = _mm256_fmadd_ps(load8(m + r * stride + k), _mm256_broadcast_ss(weights + r), sum);
        _mm256_storeu_ps(target + k, sum);
      }
      for (; k < cols; ++k) {
        float sum = 0.0f;
        for (size_t r = 0; r < rows; ++r) sum += loadOne(m + r * stride + k) * weights[r];
        target[k] = sum;
      }
    }
  }
}

}  // namespace

void multiplyRows(const float* m, size_t stride, size_t cols, const float* x, size_t vectors, size_t xStride,
                  float* const* y, size_t begin, size_t end, bool accumulate) {
  productRows(m, nullptr, stride, cols, x, vectors, xStride, y, begin, end, accumulate);
}

void multiplyRows(const Float16* m, size_t stride, size_t cols, const float* x, size_t vectors, size_t xStride,
                  float* const* y, size_t begin, size_t end, bool accumulate) {
  productRows(reinterpret_cast<const Half*>(m), nullptr, stride, cols, x, vectors, xStride, y, begin, end, accumulate);
}

void multiplyRows(const int8_t* m, const float* scales, size_t stride, size_t cols, const float* x, size_t vectors,
                  size_t xStride, float* const* y, size_t begin, size_t end, bool accumulate) {
  productRows(m, scales, stride, cols, x, vectors, xStride, y, begin, end, accumulate);
}

void multiplyPackedRows(const int8_t* m, const float* scales, size_t cols, const float* x, size_t vectors,
                        size_t xStride, float* const* y, size_t begin, size_t end, bool accumulate) {
  constexpr size_t kPairVectors = 5;
  size_t r = begin;
  for (; r + kRowBlock <= end; r += kRowBlock) {
    const int8_t* block = m + r * cols;
    alignas(16) float sums[kPairVectors][kRowBlock];
    if (vectors <= 2) {
      if (vectors == 2) blockSums<2>(PackedBlock{block}, cols, cols, x, xStride, sums);
      else blockSums<1>(PackedBlock{block}, cols, cols, x, xStride, sums);
      for (size_t v = 0; v < vectors; ++v) storeBlock(sums[v], kRowBlock, scales, r, y[v], accumulate);
      continue;
    }
    for (size_t half = 0; half < 2; ++half)
      for (size_t v = 0; v < vectors; v += kPairVectors) {
        const size_t count = vectors - v < kPairVectors ? vectors - v : kPairVectors;
        packedPairSums(count, block, half, cols, x + v * xStride, xStride, sums);
        for (size_t u = 0; u < count; ++u) storeBlock(sums[u], 2, scales, r + 2 * half, y[v + u], accumulate);
      }
  }
  // The rows after the last full block are stored row by row.
  if (r < end) productRows(m, scales, cols, cols, x, vectors, xStride, y, r, end, accumulate);
}

void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride) {
  rowSum(m, rows, cols, stride, w, vectors, wStride, out, outStride);
}

void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride) {
  rowSum(reinterpret_cast<const Half*>(m), rows, cols, stride, w, vectors, wStride, out, outStride);
}

}  // namespace quorvane::kernels::avx2
