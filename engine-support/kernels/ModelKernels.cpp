/*
 * Computes the model's normalisation, GELU, transpose and matrix-vector products on the CPU,
 * choosing between AVX2 kernels and portable loops at run time. A decoder layer's call goes from
 * VectorLinear to VectorWeights::multiply, which picks the path for the stored element type,
 * splits large matrices into blocks of four rows over the shared ThreadTeam, and ends in
 * productRows or packedProductRows; the bias is added afterwards. The free multiplyRows and
 * weightedRowSum functions skip the splitting and run on the calling thread. For 8-bit weights the
 * order is quantizeRows, then optionally packRows, and the packed flag must agree with the layout
 * the bytes are in. The loops in namespace reference compute the same formulas in double
 * precision.
 */
#include "engine-support/kernels/ModelKernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine-support/kernels/InstructionSet.h"
#include "engine-support/kernels/KernelsAvx2.h"
#include "engine-support/kernels/TensorOps.h"
#include "engine-support/kernels/ThreadTeam.h"

namespace quorvane::kernels {
namespace {

// Also the length of the scratch array each GELU task keeps on its stack: 1024 floats, 4 KB.
constexpr size_t kGeluBlock = 1024;
constexpr size_t kParallelGeluBlocks = 16;  // fewer blocks are not worth a second thread
constexpr size_t kParallelNormRows = 64;     // nor are fewer rows of a layer norm
constexpr size_t kTransposeTile = 32;        // 32 × 32 floats in and out: 8 KB, well within L1
// 65536 values, for instance a 256 × 256 matrix; smaller ones are transposed on the calling
// thread.
constexpr size_t kParallelTransposeValues = 1 << 16;

// Complementary error function with fractional error below 1.2e-7 everywhere (Chebyshev fit of
// Numerical Recipes' erfcc), written as a branch-free expression of an exp so that it vectorises.
inline void geluOfBlock(float* x, size_t count, float* expArgument) {
  // Works in two passes with one array exp between them: the first fills expArgument and leaves x
  // untouched, because the second needs the original x again for t, the sign and the final
  // product. expArgument must hold at least count floats.
  constexpr float kInvSqrt2 = 0.70710678118654752f;
  for (size_t i = 0; i < count; ++i) {
    float z = std::fabs(x[i]) * kInvSqrt2;
    float t = 1.0f / (1.0f + 0.5f * z);
    float poly = -1.26551223f +
                 t * (1.00002368f + t * (0.37409196f + t * (0.09678418f + t * (-0.18628806f + t * (0.27886807f +
                 t * (-1.13520398f + t * (1.48851587f + t * (-0.82215223f + t * 0.17087277f))))))));
    // At x = 0, z is 0 and t is 1, so the coefficients add up to almost exactly 0 and exp gives
    // erfc(0) = 1.
    expArgument[i] = -z * z + poly;
  }
  ops::exp({expArgument, count}, {expArgument, count});
  for (size_t i = 0; i < count; ++i) {
    float t = 1.0f / (1.0f + 0.5f * std::fabs(x[i]) * 0.70710678118654752f);
    float erfcAbs = t * expArgument[i];                         // erfc(|x| / √2)
    // The fit covers only |x|, so the sign is handled here through Φ(−x) = 1 − Φ(x). For x = 1,
    // erfcAbs is about 0.3173, Φ is 0.8413 and the result 0.8413; for x = −1, Φ is 0.1587 and the
    // result −0.1587. Taking the negative side straight from erfc avoids subtracting two nearly
    // equal numbers.
    float phi = x[i] >= 0.0f ? 1.0f - 0.5f * erfcAbs : 0.5f * erfcAbs;  // Φ(x)
    x[i] *= phi;
  }
}

}  // namespace

void transpose(const float* x, size_t rows, size_t cols, float* out) {
  // Rounded up so that a partial last tile is covered: 70 rows make 3 tiles, the last holding rows
  // 64 to 69.
  const size_t rowTiles = (rows + kTransposeTile - 1) / kTransposeTile;
#pragma omp parallel for if (rows * cols >= kParallelTransposeValues)
  // Threads share out bands of rows. Band and element correspond one to one in out as well, since
  // r is part of the index, so no two threads write the same element.
  for (size_t tile = 0; tile < rowTiles; ++tile) {
    const size_t firstRow = tile * kTransposeTile, endRow = std::min(rows, firstRow + kTransposeTile);
    for (size_t firstCol = 0; firstCol < cols; firstCol += kTransposeTile) {
      const size_t endCol = std::min(cols, firstCol + kTransposeTile);
      // The inner loop runs over r so that writes to out are consecutive while reads from x jump
      // by cols; the tile bounds keep those jumps within a few cached lines.
      for (size_t c = firstCol; c < endCol; ++c)
        for (size_t r = firstRow; r < endRow; ++r) out[c * rows + r] = x[r * cols + c];
    }
  }
}

// Each row is normalised on its own. Mean and variance are complete before the first write to the
// row's result, and each result value needs only the input at its own index, which is what lets
// out be the same array as x. beta must hold as many values as gamma, whose size sets the width.
void LayerNorm::apply(const float* x, size_t rows, float* out) const {
  const size_t width = gamma.size();
  const float* g = gamma.data();
  const float* b = beta.data();
#pragma omp parallel for if (rows >= kParallelNormRows)
  for (size_t r = 0; r < rows; ++r) {
    const float* row = x + r * width;
    float* result = out + r * width;
    float mean = 0.0f;
#pragma omp simd reduction(+ : mean)
    for (size_t i = 0; i < width; ++i) mean += row[i];
    mean /= static_cast<float>(width);
    float variance = 0.0f;
#pragma omp simd reduction(+ : variance)
    for (size_t i = 0; i < width; ++i) variance += (row[i] - mean) * (row[i] - mean);
    // The variance divides by width, not width − 1. Epsilon sits inside the root so that a
    // constant row stays finite: with variance 0 the factor is about 316, the differences are 0,
    // and the output is beta.
    const float inverse = 1.0f / std::sqrt(variance / static_cast<float>(width) + kLayerNormEpsilon);
#pragma omp simd
    for (size_t i = 0; i < width; ++i) result[i] = (row[i] - mean) * inverse * g[i] + b[i];
  }
}

namespace {

constexpr size_t kRowBlock = 4;                   // rows per task of a split product, and of a packed block
constexpr size_t kPackedColumns = 8;              // columns of one row in turn in a packed block
// 32768 weights: a 128 × 256 matrix is split, a 128 × 255 one is not.
constexpr size_t kParallelProductSize = 1 << 15;  // weights below this are not worth a second thread

// One overload for each stored element type lets the templates below be written once. The int8_t
// form gives the bare integer; the row's scale is applied to the finished sum.
inline float toFloat(float value) { return value; }
inline float toFloat(Float16 value) { return value.toFloat(); }
inline float toFloat(int8_t value) { return value; }

// y[v][r] = (that if accumulating) + scale[r] · Σ_c m[r·stride + c] · x_v[c] for r in [begin, end) and
// each vector v (x_v = x + v·xStride); the scale is 1 without `scales`.
template <typename T>
void productRows(const T* m, const float* scales, size_t stride, size_t cols, const float* x, size_t vectors,
                 size_t xStride, float* const* y, size_t begin, size_t end, bool accumulate) {
  // Scales are forwarded to the AVX2 kernel only for int8_t, so callers with float or Float16
  // weights pass nullptr.
  if (runsAvx2()) {
    if constexpr (std::is_same_v<T, int8_t>)
      return avx2::multiplyRows(m, scales, stride, cols, x, vectors, xStride, y, begin, end, accumulate);
    else
      return avx2::multiplyRows(m, stride, cols, x, vectors, xStride, y, begin, end, accumulate);
  }
  for (size_t v = 0; v < vectors; ++v) {
    const float* xv = x + v * xStride;
    float* yv = y[v];
    for (size_t r = begin; r < end; ++r) {
      const T* row = m + r * stride;
      float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
      for (size_t c = 0; c < cols; ++c) sum += toFloat(row[c]) * xv[c];
      if (scales) sum *= scales[r];
      // y is indexed by the absolute row, not relative to begin, so tasks given different row
      // ranges can share the same target pointers.
      yv[r] = accumulate ? yv[r] + sum : sum;
    }
  }
}

// Where element (r, c) of a matrix packed by packRows is: rows of a full block of four
// interleave eight columns at a time; the rows after the last full block stay row by row.
inline size_t packedOffset(size_t r, size_t c, size_t rows, size_t cols) {
  // The full blocks take exactly as many bytes as their rows did before packing, so the remaining
  // rows keep their old offsets. With 10 rows of 16 columns, rows 8 and 9 stay in place, while
  // element (5, 10) lies at 64 (block 1) + 32 (second column group) + 8 (row 1 of the block) + 2 =
  // 106.
  if (r >= rows / kRowBlock * kRowBlock) return r * cols + c;
  return (r / kRowBlock) * kRowBlock * cols + (c / kPackedColumns) * kRowBlock * kPackedColumns +
         (r % kRowBlock) * kPackedColumns + c % kPackedColumns;
}

// productRows for packed 8-bit rows; begin is a multiple of four.
void packedProductRows(const int8_t* m, const float* scales, size_t rows, size_t cols, const float* x, size_t vectors,
                       float* const* y, size_t begin, size_t end, bool accumulate) {
  if (runsAvx2()) return avx2::multiplyPackedRows(m, scales, cols, x, vectors, cols, y, begin, end, accumulate);
  // Separates the interleaved rows from the plain ones. With 10 rows, the range [8, 10) gives
  // blockEnd = 8, so the block loop is skipped and the call at the end does both rows.
  const size_t blockEnd = std::min(end, rows / kRowBlock * kRowBlock);
  for (size_t v = 0; v < vectors; ++v) {
    const float* xv = x + v * cols;
    float* yv = y[v];
    for (size_t r = begin; r < blockEnd; r += kRowBlock) {
      // Valid only because r is a multiple of four: each block fills 4 · cols bytes, so block r /
      // 4 starts at r · cols. The column loop below takes whole groups of eight, so cols must be a
      // multiple of eight or it would read beyond x's vector.
      const int8_t* block = m + r * cols;
      float sums[kRowBlock] = {};
      for (size_t c = 0; c < cols; c += kPackedColumns, block += kRowBlock * kPackedColumns)
        for (size_t i = 0; i < kRowBlock; ++i)
          for (size_t j = 0; j < kPackedColumns; ++j) sums[i] += toFloat(block[i * kPackedColumns + j]) * xv[c + j];
      for (size_t i = 0; i < kRowBlock; ++i) {
        const float sum = sums[i] * scales[r + i];
        yv[r + i] = accumulate ? yv[r + i] + sum : sum;
      }
    }
  }
  if (blockEnd < end) productRows(m, scales, cols, cols, x, vectors, cols, y, std::max(begin, blockEnd), end, accumulate);
}

// productRows over all rows for [vectors, cols] x, split in row blocks over the shared team when the
// matrix is large.
template <typename T>
void product(const T* m, const float* scales, size_t rows, size_t cols, const float* x, size_t vectors,
             float* const* y, bool accumulate) {
  if (rows * cols < kParallelProductSize) return productRows(m, scales, cols, cols, x, vectors, cols, y, 0, rows, accumulate);
  // Rounded up, with the end clamped to rows in the task: 10 rows make 3 blocks, the last with two
  // rows. A row's sum is computed entirely within one task, so no partial sums need combining.
  const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
  ThreadTeam::shared().run(blocks, [&](size_t first, size_t last) {
    productRows(m, scales, cols, cols, x, vectors, cols, y, first * kRowBlock, std::min(rows, last * kRowBlock),
                accumulate);
  });
}

}  // namespace

// packed is tested before bytes because packed weights fill bytes too; reading them as plain rows
// would mix values of different rows.
void VectorWeights::multiply(const float* x, size_t vectors, float* const* y, bool accumulate) const {
  if (packed) {
    auto part = [&](size_t first, size_t last) {
      packedProductRows(bytes.data(), rowScales.data(), rows, cols, x, vectors, y, first * kRowBlock,
                        std::min(rows, last * kRowBlock), accumulate);
    };
    // Work is handed out in whole blocks of four rows, which keeps every task's first row on a
    // block boundary as packedProductRows requires.
    const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
    if (rows * cols < kParallelProductSize) part(0, blocks);
    else ThreadTeam::shared().run(blocks, part);
  } else if (!bytes.empty()) {
    product(bytes.data(), rowScales.data(), rows, cols, x, vectors, y, accumulate);
  }
  else if (!halves.empty()) product(halves.data(), nullptr, rows, cols, x, vectors, y, accumulate);
  else product(floats.data(), nullptr, rows, cols, x, vectors, y, accumulate);
}

// Packed blocks hold whole groups of eight columns; a width such as 12 would leave half a group,
// for which packedOffset has no place.
bool packsRows(size_t cols) { return cols % kPackedColumns == 0; }

// Only moves bytes: row scales stay valid because they are indexed by row, and the caller has to
// set packed itself. Must run once per matrix, as a second call would permute the packed bytes
// again. With 4 rows of 16 columns, the start of row 1 moves from offset 16 to offset 8.
void packRows(std::vector<int8_t>& bytes, size_t rows, size_t cols) {
  std::vector<int8_t> interleaved(bytes.size());
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) interleaved[packedOffset(r, c, rows, cols)] = bytes[r * cols + c];
  bytes = std::move(interleaved);
}

// Takes the vectors in groups of at most kMaxVectors so that the target pointers fit a fixed
// array: 40 vectors run as 16, 16 and 8. No vectors means y is left untouched.
void VectorWeights::multiply(const float* x, size_t vectors, float* y, bool accumulate) const {
  std::array<float*, kMaxVectors> targets;
  for (size_t first = 0; first < vectors; first += kMaxVectors) {
    const size_t count = std::min(kMaxVectors, vectors - first);
    for (size_t v = 0; v < count; ++v) targets[v] = y + (first + v) * rows;
    multiply(x + first * cols, count, targets.data(), accumulate);
  }
}

// Undoes whichever storage is in use. For 8-bit weights the result is the quantised value times
// the row's scale, so it is close to the original weight but not equal to it. r is not checked
// against rows.
void VectorWeights::row(size_t r, float* out) const {
  if (packed) {
    for (size_t c = 0; c < cols; ++c) out[c] = toFloat(bytes[packedOffset(r, c, rows, cols)]) * rowScales[r];
  } else if (!bytes.empty()) {
    const int8_t* values = bytes.data() + r * cols;
    for (size_t c = 0; c < cols; ++c) out[c] = toFloat(values[c]) * rowScales[r];
  } else if (!halves.empty()) {
    convertHalfToFloat(halves.data() + r * cols, out, cols);
  } else {
    std::memcpy(out, floats.data() + r * cols, cols * sizeof(float));
  }
}

void quantizeRows(const float* values, size_t rows, size_t cols, int8_t* out, float* scales) {
  for (size_t r = 0; r < rows; ++r) {
    const float* row = values + r * cols;
    float largest = 0.0f;
    for (size_t c = 0; c < cols; ++c) largest = std::max(largest, std::fabs(row[c]));
    // An all-zero row gets inverse 0 and scale 0, which avoids dividing by zero and reads back as
    // zeros. Otherwise, with largest = 0.5, inverse is 254, so 0.2 becomes 50.8, is stored as 51,
    // and reads back as 51 · 0.5 / 127 ≈ 0.2008.
    const float inverse = largest > 0.0f ? 127.0f / largest : 0.0f;
    for (size_t c = 0; c < cols; ++c) out[r * cols + c] = static_cast<int8_t>(std::lrint(row[c] * inverse));
    scales[r] = largest / 127.0f;
  }
}

namespace {

// y advances by the bias length for each vector, so a bias that is present must have one value per
// output row. With an empty bias the inner loop does nothing and y is unchanged.
void addBias(const std::vector<float>& bias, float* y, size_t vectors) {
  for (size_t v = 0; v < vectors; ++v, y += bias.size())
    for (size_t i = 0; i < bias.size(); ++i) y[i] += bias[i];
}

}  // namespace

void VectorLinear::apply(const float* x, float* y, size_t vectors) const {
  // The product comes first because it overwrites y; a bias added earlier would be lost.
  weight.multiply(x, vectors, y, false);
  addBias(bias, y, vectors);
}

void VectorLinear::accumulate(const float* x, float* y, size_t vectors) const {
  weight.multiply(x, vectors, y, true);
  addBias(bias, y, vectors);
}

namespace {

// out_v[c] = Σ_r w_v[r] · m[r·stride + c] for each weight vector v.
template <typename T>
void rowSum(const T* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors, size_t wStride,
            float* out, size_t outStride) {
  if (runsAvx2()) return avx2::weightedRowSum(m, rows, cols, stride, w, vectors, wStride, out, outStride);
  for (size_t v = 0; v < vectors; ++v) {
    float* target = out + v * outStride;
    // Cleared because the loop below adds row after row into the target, which reads m in storage
    // order. With no rows the result is all zeros.
    std::fill(target, target + cols, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
      const T* row = m + r * stride;
      const float weight = w[v * wStride + r];
#pragma omp simd
      for (size_t c = 0; c < cols; ++c) target[c] += toFloat(row[c]) * weight;
    }
  }
}

}  // namespace

void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, float* y) {
  // &y serves as an array of one target, and with a single vector the x stride of cols is never
  // stepped over. Calling productRows directly, not product, keeps this on the calling thread.
  productRows(m, nullptr, stride, cols, x, 1, cols, &y, 0, rows, false);
}

void multiplyRows(const Float16* m, size_t rows, size_t cols, size_t stride, const float* x, float* y) {
  productRows(m, nullptr, stride, cols, x, 1, cols, &y, 0, rows, false);
}

// Reads row r at m + r · stride, so bytes rearranged by packRows must go through
// VectorWeights::multiply instead.
void multiplyRows(const int8_t* m, const float* scales, size_t rows, size_t cols, size_t stride, const float* x,
                  float* y) {
  productRows(m, scales, stride, cols, x, 1, cols, &y, 0, rows, false);
}

void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, size_t vectors,
                  size_t xStride, float* const* y) {
  productRows(m, nullptr, stride, cols, x, vectors, xStride, y, 0, rows, false);
}

void multiplyRows(const Float16* m, size_t rows, size_t cols, size_t stride, const float* x, size_t vectors,
                  size_t xStride, float* const* y) {
  productRows(m, nullptr, stride, cols, x, vectors, xStride, y, 0, rows, false);
}

void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  rowSum(m, rows, cols, stride, w, 1, rows, out, cols);
}

void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  rowSum(m, rows, cols, stride, w, 1, rows, out, cols);
}

void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride) {
  rowSum(m, rows, cols, stride, w, vectors, wStride, out, outStride);
}

void weightedRowSum(const Float16* m, size_t rows, size_t cols, size_t stride, const float* w, size_t vectors,
                    size_t wStride, float* out, size_t outStride) {
  rowSum(m, rows, cols, stride, w, vectors, wStride, out, outStride);
}

void gelu(float* x, size_t count) {
  const size_t blocks = (count + kGeluBlock - 1) / kGeluBlock;
  auto geluOfBlocks = [&](size_t first, size_t end) {
    // Lives inside the task, so each thread works with its own scratch while the blocks of x they
    // write are disjoint.
    float scratch[kGeluBlock];
    for (size_t block = first; block < end; ++block) {
      const size_t begin = block * kGeluBlock;
      // The last block may be short: 2500 values make 3 blocks, the last with 452.
      geluOfBlock(x + begin, std::min(kGeluBlock, count - begin), scratch);
    }
  };
  // Up to 15 blocks, that is 15360 values, stay on the calling thread.
  if (blocks < kParallelGeluBlocks) geluOfBlocks(0, blocks);
  else ThreadTeam::shared().run(blocks, geluOfBlocks, ThreadTeam::Then::sleep);  // multi-threaded products follow
}

namespace reference {

void layerNorm(const float* x, size_t rows, size_t width, const float* gamma, const float* beta, float* out) {
  for (size_t r = 0; r < rows; ++r) {
    double mean = 0, variance = 0;
    for (size_t i = 0; i < width; ++i) mean += x[r * width + i];
    mean /= static_cast<double>(width);
    for (size_t i = 0; i < width; ++i) variance += (x[r * width + i] - mean) * (x[r * width + i] - mean);
    variance /= static_cast<double>(width);
    for (size_t i = 0; i < width; ++i)
      out[r * width + i] = static_cast<float>((x[r * width + i] - mean) / std::sqrt(variance + kLayerNormEpsilon) *
                                              gamma[i] + beta[i]);
  }
}

void gelu(float* x, size_t count) {
  for (size_t i = 0; i < count; ++i) x[i] = static_cast<float>(0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0))));
}

void multiplyRows(const float* m, size_t rows, size_t cols, size_t stride, const float* x, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    double total = 0;
    for (size_t c = 0; c < cols; ++c) total += static_cast<double>(m[r * stride + c]) * x[c];
    y[r] = static_cast<float>(total);
  }
}

// Finishes one column at a time, the opposite loop order to rowSum, so that each output has a
// single double total rounded once.
void weightedRowSum(const float* m, size_t rows, size_t cols, size_t stride, const float* w, float* out) {
  for (size_t c = 0; c < cols; ++c) {
    double total = 0;
    for (size_t r = 0; r < rows; ++r) total += static_cast<double>(m[r * stride + c]) * w[r];
    out[c] = static_cast<float>(total);
  }
}

// bias may be null, which counts as zero. x and y must not overlap, since the whole input row is
// read again for each output.
void linear(const float* x, size_t rows, const float* weight, const float* bias, size_t out, size_t in, float* y) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out; ++o) {
      double total = bias ? bias[o] : 0.0;
      for (size_t i = 0; i < in; ++i) total += static_cast<double>(x[r * in + i]) * weight[o * in + i];
      y[r * out + o] = static_cast<float>(total);
    }
}

}  // namespace reference
}  // namespace quorvane::kernels
