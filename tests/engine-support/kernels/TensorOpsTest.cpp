// The fast tensor operations and model kernels against their plain reference loops, in every
// instruction set this CPU runs (the portable build everywhere, the AVX2 one where the CPU has it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine-support/kernels/InstructionSet.h"
#include "engine-support/kernels/ModelKernels.h"
#include "engine-support/kernels/TensorOps.h"

namespace ops = quorvane::ops;
namespace kernels = quorvane::kernels;

namespace {

using kernels::InstructionSet;

// Runs each test with the kernels of one instruction set, then gives the process its best one back.
class KernelsTest : public ::testing::TestWithParam<InstructionSet> {
 protected:
  // The choice of kernels is shared by the whole process, so it is set before each test body and
  // undone after it. Without the reset, a later test that picks no set itself would run on
  // whatever the last parameter left behind.
  void SetUp() override { kernels::useInstructionSet(GetParam()); }
  void TearDown() override { kernels::useInstructionSet(kernels::bestInstructionSet()); }
};

// The portable set comes first and is always present, so the suite has at least one instance; AVX2
// is added only where its instructions can be executed.
std::vector<InstructionSet> setsThisCpuRuns() {
  if (kernels::bestInstructionSet() == InstructionSet::avx2) return {InstructionSet::baseline, InstructionSet::avx2};
  return {InstructionSet::baseline};
}

// The name generator makes the set readable in test names and filters, ending in "/avx2" rather
// than "/1". Names within the suite must be unique, so a third set would need its own branch here.
INSTANTIATE_TEST_SUITE_P(InstructionSets, KernelsTest, ::testing::ValuesIn(setsThisCpuRuns()),
                         [](const auto& info) { return info.param == InstructionSet::avx2 ? "avx2" : "baseline"; });

// A fixed seed makes each call repeatable, so a failure can be reproduced and two calls with
// different seeds give unrelated data. Values lie from -spread up to spread.
std::vector<float> randomValues(size_t count, float spread, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> values(-spread, spread);
  std::vector<float> result(count);
  for (auto& value : result) value = values(generator);
  return result;
}

// The allowed error is absolute + relative * |expected|: with 1e-5 for both and an expected 2,
// that is 3e-5. The absolute part is what remains where the expected value is near zero. The
// assertions end only this helper, so the calling test carries on after a failure.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float relative, float absolute) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], absolute + relative * std::fabs(expected[i])) << "at " << i;
}

TEST_P(KernelsTest, ExpMatchesReferenceAcrossTheFloatRange) {
  // These straddle the limits of a float result: e^88.5 is about 2.7e38 and still finite while
  // e^100 overflows, and e^-87 is about 1.6e-38, just above the smallest normal float, while
  // e^-100 falls below it.
  const std::vector<float> edges{0.0f, -87.0f, 88.5f, -100.0f, 100.0f, -std::numeric_limits<float>::infinity()};
  std::vector<float> x = randomValues(4099, 90.0f, 1);
  x.insert(x.begin(), edges.begin(), edges.end());  // in whole vector lanes
  x.insert(x.end(), edges.begin(), edges.end());    // partly in the scalar tail
  std::vector<float> fast(x.size()), reference(x.size());
  ops::exp(x, fast);
  ops::reference::exp(x, reference);
  // The check depends on the size of the reference. An overflow must be an infinity in both. Below
  // the smallest normal float, a kernel may return zero or a subnormal, since only an upper bound
  // is checked. Elsewhere the error is relative, as one absolute bound could not suit both 1e-38
  // and 1e38.
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isinf(reference[i])) EXPECT_TRUE(std::isinf(fast[i])) << x[i];
    else if (reference[i] < std::numeric_limits<float>::min()) EXPECT_LE(fast[i], std::numeric_limits<float>::min()) << x[i];
    else EXPECT_NEAR(fast[i], reference[i], 4e-7f * reference[i]) << x[i];
  }
}

TEST_P(KernelsTest, LogMatchesDoublePrecisionAcrossTheFloatRange) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> edges{0.0f, -1.0f, inf, NAN, 1e-40f, std::numeric_limits<float>::min(), 1.0f, 0.70710677f};
  std::vector<float> x = randomValues(4099, 90.0f, 13);
  // Exponents above about 88.7 become infinity here and those below about -87.3 become subnormal,
  // so the random part holds such inputs too, not just the edges.
  for (float& value : x) value = std::exp(value);  // magnitudes from 1e-39 to 1e39
  x.insert(x.begin(), edges.begin(), edges.end());  // in whole vector lanes
  x.insert(x.end(), edges.begin(), edges.end());    // partly in the scalar tail
  std::vector<float> fast(x.size());
  ops::log(x, fast);
  for (size_t i = 0; i < x.size(); ++i) {
    // Double precision keeps the reference's own rounding far below the tolerance. The equality
    // check for infinities also fixes their sign: minus infinity for 0, plus infinity for
    // infinity. The absolute 1e-7 is needed near x = 1, where the logarithm approaches 0 and a
    // relative bound would vanish.
    const double expected = std::log(static_cast<double>(x[i]));
    if (std::isnan(expected)) EXPECT_TRUE(std::isnan(fast[i])) << x[i];
    else if (std::isinf(expected)) EXPECT_EQ(fast[i], static_cast<float>(expected)) << x[i];
    else EXPECT_NEAR(fast[i], expected, 2.5e-7 * std::fabs(expected) + 1e-7) << x[i];
  }
}

TEST_P(KernelsTest, SoftmaxFamilyMatchesReference) {
  // 51865 is 8 * 6483 + 1, so one value is left over after whole vectors of eight floats.
  std::vector<float> x = randomValues(51865, 30.0f, 2);
  x[7] = -std::numeric_limits<float>::infinity();  // a token ruled out by a filter
  std::vector<float> fast(x.size()), reference(x.size());
  ops::softmax(x, fast);
  ops::reference::softmax(x, reference);
  expectClose(fast, reference, 1e-5f, 1e-12f);
  EXPECT_EQ(fast[7], 0.0f);
  ops::logSoftmax(x, fast);
  ops::reference::logSoftmax(x, reference);
  for (size_t i = 0; i < x.size(); ++i) {
    // Both results are minus infinity at this index, and their difference is NaN, which no
    // tolerance can judge.
    if (i == 7) continue;
    ASSERT_NEAR(fast[i], reference[i], 1e-4f) << i;
  }
  EXPECT_NEAR(ops::logSumExp(x), ops::reference::logSumExp(x), 1e-4f);
  // With every entry ruled out the maximum is itself minus infinity, and shifting by it would
  // compute infinity minus infinity, a NaN. The result has to stay minus infinity.
  const float ruledOut[] = {-INFINITY, -INFINITY};
  EXPECT_EQ(ops::logSumExp(ruledOut), -INFINITY);
  // A remaining minus infinity would make both sums infinite and the comparison empty.
  x[7] = 0.0f;
  double total = 0;
  for (float value : x) total += value;
  // The tolerance grows with the largest magnitude, 30, and the number of terms: about 1.56 for
  // this row.
  EXPECT_NEAR(ops::sum(x), total, 1e-6 * 30 * x.size());
}

// The maximum that the softmax family shifts by is found in a row's last, partial vector too: shifted by
// anything smaller, e^300 would overflow.
TEST_P(KernelsTest, SoftmaxFamilyShiftsByAMaximumInTheTail) {
  // Sizes 1 and 7 do not fill a vector of eight floats, and 13 leaves five values after one, so
  // the maximum at the end is outside the whole vectors each time.
  for (size_t size : {1u, 7u, 13u}) {
    std::vector<float> x(size, -300.0f), probabilities(size);
    x.back() = 300.0f;
    // Exact equality is fair: after the shift the other terms are e^-600, which is zero in a
    // float, so only e^0 = 1 counts.
    EXPECT_EQ(ops::logSumExp(x), 300.0f) << size;
    ops::softmax(x, probabilities);
    EXPECT_EQ(probabilities.back(), 1.0f) << size;
    // For size 7 this is 300 - 300 * 6 = -1500. Whole numbers this small are exact in a float in
    // any order of addition.
    EXPECT_EQ(ops::sum(x), 300.0f - 300.0f * static_cast<float>(size - 1)) << size;
    // This call must come last because it overwrites x with the numerators; it returns their sum.
    EXPECT_EQ(ops::softmaxNumerators(x), 1.0f) << size;
  }
}

TEST_P(KernelsTest, SoftmaxNumeratorsOverAnAttentionRowMatchReference) {
  std::vector<float> x = randomValues(1501, 20.0f, 3);
  x[3] = -std::numeric_limits<float>::infinity();
  // The numerators replace their input, so the kernel gets a copy and x stays intact for the
  // reference. Dividing by the returned total then completes the softmax.
  std::vector<float> numerators = x, reference(x.size());
  const float total = ops::softmaxNumerators(numerators);
  ops::reference::softmax(x, reference);
  for (float& value : numerators) value /= total;
  expectClose(numerators, reference, 1e-5f, 1e-12f);
  EXPECT_EQ(numerators[3], 0.0f);
}

TEST_P(KernelsTest, SelectionOperations) {
  const std::vector<float> x{0.5f, 3.0f, NAN, 3.0f, -1.0f, 2.0f};
  EXPECT_EQ(ops::argmax(x), 1u);  // first of the tied maxima; NaN skipped
  std::vector<float> values(3);
  std::vector<int32_t> indices(3);
  const std::vector<float> y{0.5f, 3.0f, 1.0f, 3.0f, -1.0f, 2.0f};
  EXPECT_EQ(ops::topK(y, 3, values, indices), 3u);
  // Equal values are ordered by index, so the two 3s come out as 1 then 3, followed by the 2 at
  // index 5.
  EXPECT_EQ(indices, (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(values, (std::vector<float>{3.0f, 3.0f, 2.0f}));
  std::vector<float> sums(3);
  ops::cumulativeSum(values, sums);
  // The running sums follow from the values topK wrote: 3, then 3 + 3 = 6, then 6 + 2 = 8.
  EXPECT_EQ(sums, (std::vector<float>{3.0f, 6.0f, 8.0f}));
  std::vector<float> gathered(2);
  const std::vector<int32_t> at{5, 0};
  ops::gather(y, at, gathered);
  EXPECT_EQ(gathered, (std::vector<float>{2.0f, 0.5f}));
  std::vector<float> logs(1);
  ops::log(std::vector<float>{1.0f}, logs);
  EXPECT_EQ(logs[0], 0.0f);
}

TEST_P(KernelsTest, LayerNormAndGeluMatchReference) {
  const size_t rows = 3, width = 384;
  std::vector<float> x = randomValues(rows * width, 4.0f, 3), gamma = randomValues(width, 1.0f, 4),
                     beta = randomValues(width, 1.0f, 5);
  kernels::LayerNorm norm{gamma, beta};
  std::vector<float> fast(x.size()), reference(x.size());
  norm.apply(x.data(), rows, fast.data());
  kernels::reference::layerNorm(x.data(), rows, width, gamma.data(), beta.data(), reference.data());
  expectClose(fast, reference, 1e-5f, 1e-5f);

  std::vector<float> activations = randomValues(200000, 12.0f, 6);  // large enough for the parallel path
  // GELU works in place, so each version starts from its own copy of the same activations.
  fast = activations;
  reference = activations;
  kernels::gelu(fast.data(), fast.size());
  kernels::reference::gelu(reference.data(), reference.size());
  expectClose(fast, reference, 1e-6f, 1e-7f);
}

// Odd sizes reach every tail; the vector layer is large enough to be split over the thread team.
TEST_P(KernelsTest, VectorProductsMatchReferenceInBothPrecisions) {
  // The stride exceeds the columns by 8, and those gaps hold random values too, so a kernel that
  // steps by cols or reads past a row's end gives wrong results.
  const size_t rows = 301, cols = 203, stride = 211;
  // x serves two roles: 301 weights, one per row, for the weighted sum, and a vector whose first
  // 203 values are multiplied with each row. It must be as long as the larger of the two.
  std::vector<float> m = randomValues(rows * stride, 1.0f, 9), x = randomValues(rows, 1.0f, 10);
  for (auto& value : m) value = quorvane::Float16(value).toFloat();  // exact in both precisions
  std::vector<quorvane::Float16> mHalves(m.size());
  quorvane::convertFloatToHalf(m.data(), mHalves.data(), m.size());
  std::vector<float> expectedSums(cols), expectedProducts(rows);
  kernels::reference::weightedRowSum(m.data(), rows, cols, stride, x.data(), expectedSums.data());
  kernels::reference::multiplyRows(m.data(), rows, cols, stride, x.data(), expectedProducts.data());
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "16-bit matrix" : "float matrix");
    std::vector<float> sums(cols), products(rows);
    if (half) {
      kernels::weightedRowSum(mHalves.data(), rows, cols, stride, x.data(), sums.data());
      kernels::multiplyRows(mHalves.data(), rows, cols, stride, x.data(), products.data());
    } else {
      kernels::weightedRowSum(m.data(), rows, cols, stride, x.data(), sums.data());
      kernels::multiplyRows(m.data(), rows, cols, stride, x.data(), products.data());
    }
    expectClose(sums, expectedSums, 1e-5f, 1e-5f);
    expectClose(products, expectedProducts, 1e-5f, 1e-5f);
  }
  std::vector<float> expected(rows);

  std::vector<float> weights = randomValues(rows * cols, 0.2f, 11), bias = randomValues(rows, 0.2f, 12);
  for (auto& value : weights) value = quorvane::Float16(value).toFloat();  // exact in both precisions
  std::vector<quorvane::Float16> halves(weights.size());
  quorvane::convertFloatToHalf(weights.data(), halves.data(), weights.size());
  // Both layers hold the same weights and bias, each with only one of the two storages filled, so
  // one reference result serves for both.
  kernels::VectorLinear half{{halves, {}, rows, cols, {}, {}}, bias}, single{{{}, weights, rows, cols, {}, {}}, bias};
  kernels::reference::linear(x.data(), 1, weights.data(), bias.data(), rows, cols, expected.data());
  for (const auto* layer : {&half, &single}) {
    std::vector<float> y(rows);
    layer->apply(x.data(), y.data());
    expectClose(y, expected, 1e-5f, 1e-5f);
    // y already holds the product plus bias, so accumulating onto it must give twice that, bias
    // included.
    layer->accumulate(x.data(), y.data());
    std::vector<float> doubled(expected);
    for (auto& value : doubled) value *= 2;
    expectClose(y, doubled, 1e-5f, 1e-5f);
    std::vector<float> row(cols);
    // The last row is compared exactly, which works because the weights were rounded to 16-bit
    // values beforehand.
    layer->weight.row(rows - 1, row.data());
    EXPECT_TRUE(std::equal(row.begin(), row.end(), weights.end() - static_cast<std::ptrdiff_t>(cols)));
  }
}

// 8-bit rows: every weight within half a step of its row's scale (a zero row stays zero, a row with one
// outlier keeps it exactly), and products equal to those of the dequantised matrix, split over the team.
TEST_P(KernelsTest, EightBitRowsKeepEachWeightWithinHalfAStep) {
  const size_t rows = 301, cols = 203;
  std::vector<float> weights = randomValues(rows * cols, 0.2f, 13);
  // Row 0 is all zero, so its largest weight gives no usable step and a scale derived from it must
  // not lead to a division by zero. Row 1 gets the outlier.
  std::fill_n(weights.begin(), cols, 0.0f);
  weights[cols + 7] = 40.0f;
  const std::vector<float> x = randomValues(cols, 1.0f, 14);
  kernels::VectorWeights matrix;
  matrix.rows = rows, matrix.cols = cols;
  std::vector<int8_t> bytes(rows * cols);
  std::vector<float> scales(rows);
  kernels::quantizeRows(weights.data(), rows, cols, bytes.data(), scales.data());
  matrix.bytes = std::move(bytes), matrix.rowScales = std::move(scales);

  std::vector<float> dequantised(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    float* row = dequantised.data() + r * cols;
    matrix.row(r, row);
    // The largest weight is taken by magnitude, as it may be negative. Half a step is largest /
    // 254: about 0.157 for the row with 40, about 0.0008 for a row reaching 0.2, and 0 for the
    // zero row, which must therefore match exactly. The factor 1.0001 leaves room for float
    // rounding.
    const float largest = std::fabs(*std::max_element(weights.begin() + r * cols, weights.begin() + (r + 1) * cols,
                                                      [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
    for (size_t c = 0; c < cols; ++c)
      ASSERT_NEAR(row[c], weights[r * cols + c], largest / 254 * 1.0001f) << "row " << r << ", column " << c;
  }
  EXPECT_EQ(dequantised[cols + 7], 40.0f);

  std::vector<float> expected(rows), y(rows);
  // The reference multiplies the dequantised matrix, not the original weights, so this checks the
  // product alone and not the loss from quantising.
  kernels::reference::multiplyRows(dequantised.data(), rows, cols, cols, x.data(), expected.data());
  matrix.multiply(x.data(), y.data());
  expectClose(y, expected, 1e-5f, 1e-5f);
  EXPECT_EQ(y[0], 0.0f);
  // The last argument makes the product add to y instead of replacing it, hence the doubled
  // expectation.
  matrix.multiply(x.data(), y.data(), true);
  for (float& value : expected) value *= 2;
  expectClose(y, expected, 1e-5f, 1e-5f);
}

// Batches of vectors and packed rows change no result: each vector's product is the one it gets alone
// from the row-by-row matrix (bit for bit with AVX2; the portable packed rows sum in another order), for
// matrices with and without rows past the last block of four and batches of one to seven vectors (a
// pass over packed rows takes two vectors by four rows, or five by two).
TEST_P(KernelsTest, BatchesAndPackedRowsGiveEveryVectorItsOwnProduct) {
  // 64 rows are exactly 16 blocks of four; 4099 leave three rows over.
  for (size_t rows : {size_t(64), size_t(4099)}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    const size_t cols = 96;
    constexpr size_t kMostVectors = 7;
    const std::vector<float> weights = randomValues(rows * cols, 0.2f, 15),
                             x = randomValues(kMostVectors * cols, 1.0f, 16);
    std::vector<int8_t> bytes(rows * cols);
    std::vector<float> scales(rows);
    kernels::quantizeRows(weights.data(), rows, cols, bytes.data(), scales.data());
    kernels::VectorWeights matrix;
    matrix.rows = rows, matrix.cols = cols;
    matrix.rowScales = scales;
    matrix.bytes = bytes;
    // These single-vector products of the unpacked matrix are the standard for every batch below,
    // so they are taken before any packing.
    std::vector<std::vector<float>> alone(kMostVectors, std::vector<float>(rows));
    for (size_t v = 0; v < kMostVectors; ++v) matrix.multiply(x.data() + v * cols, alone[v].data());
    ASSERT_TRUE(kernels::packsRows(cols));
    // Packing rearranges bytes in place, while matrix has to keep the row-by-row order for the
    // comparisons that follow.
    kernels::packRows(bytes, rows, cols);
    kernels::VectorWeights packed = matrix;
    packed.bytes = std::move(bytes);
    // The flag must change together with the bytes, as it tells row and multiply which order to
    // read them in. The scales stay one per row.
    packed.packed = true;
    std::vector<float> row(cols), packedRow(cols);
    // Row 0 starts the first block and row 5 sits inside the second; the last row closes a block
    // with 64 rows and lies past the last block with 4099.
    for (size_t r : {size_t(0), size_t(5), rows - 1}) {
      matrix.row(r, row.data());
      packed.row(r, packedRow.data());
      EXPECT_EQ(packedRow, row) << "row " << r;
    }
    for (const auto* weightsOf : {&matrix, &packed})
      for (size_t vectors = 1; vectors <= kMostVectors; ++vectors) {
        std::vector<float> batch(vectors * rows);
        weightsOf->multiply(x.data(), vectors, batch.data(), false);
        for (size_t v = 0; v < vectors; ++v) {
          SCOPED_TRACE((weightsOf == &packed ? "packed, " : "") + std::to_string(vectors) + " vectors, vector " +
                       std::to_string(v));
          // Results lie one vector after another, so vector v owns the entries from v * rows up to
          // (v + 1) * rows.
          const std::vector<float> result(batch.begin() + v * rows, batch.begin() + (v + 1) * rows);
          if (GetParam() == InstructionSet::avx2 || weightsOf == &matrix) EXPECT_EQ(result, alone[v]);
          else expectClose(result, alone[v], 1e-5f, 1e-5f);
        }
      }
  }
  // Cross-attention's products of one matrix with several vectors, and weighted sums of its rows.
  const size_t rows = 37, cols = 61;
  const std::vector<float> m = randomValues(rows * cols, 1.0f, 17), v = randomValues(3 * cols, 1.0f, 18),
                           w = randomValues(3 * rows, 1.0f, 19);
  std::vector<std::vector<float>> products(3, std::vector<float>(rows)), sums(3, std::vector<float>(cols));
  // The batched product writes each vector's result through its own pointer, whereas the batched
  // row sum below writes to one buffer with results cols apart.
  std::vector<float*> targets{products[0].data(), products[1].data(), products[2].data()};
  kernels::multiplyRows(m.data(), rows, cols, cols, v.data(), 3, cols, targets.data());
  std::vector<float> batchedSums(3 * cols);
  kernels::weightedRowSum(m.data(), rows, cols, cols, w.data(), 3, rows, batchedSums.data(), cols);
  for (size_t k = 0; k < 3; ++k) {
    std::vector<float> product(rows), sum(cols);
    kernels::multiplyRows(m.data(), rows, cols, cols, v.data() + k * cols, product.data());
    kernels::weightedRowSum(m.data(), rows, cols, cols, w.data() + k * rows, sum.data());
    // Equality is exact: handling vectors together may not even change the rounding of a single
    // one.
    EXPECT_EQ(products[k], product) << "vector " << k;
    EXPECT_EQ(std::vector<float>(batchedSums.begin() + k * cols, batchedSums.begin() + (k + 1) * cols), sum)
        << "weights " << k;
  }
}

// The two builds of every dispatched kernel agree on the same inputs to within rounding: the portable one
// is not merely close to the reference but interchangeable with the AVX2 one.
TEST(KernelsAgreementTest, PortableAndAvx2BuildsAgree) {
  if (kernels::bestInstructionSet() != InstructionSet::avx2) GTEST_SKIP() << "this CPU has no AVX2";
  const size_t rows = 37, cols = 203;
  const std::vector<float> x = randomValues(1001, 20.0f, 21), m = randomValues(rows * cols, 1.0f, 22),
                           v = randomValues(cols, 1.0f, 23), w = randomValues(rows, 1.0f, 24);
  std::vector<quorvane::Float16> mHalves(m.size());
  quorvane::convertFloatToHalf(m.data(), mHalves.data(), m.size());
  kernels::VectorWeights bytes;
  bytes.rows = rows, bytes.cols = cols;
  std::vector<int8_t> quantized(rows * cols);
  std::vector<float> scales(rows);
  // The matrix is quantised once, before the kernels are switched, so both builds multiply
  // identical bytes and scales.
  kernels::quantizeRows(m.data(), rows, cols, quantized.data(), scales.data());
  bytes.bytes = std::move(quantized), bytes.rowScales = std::move(scales);
  std::vector<float> positive(x);
  // Adding 1e-3 keeps every input above zero, so the logarithms stay finite and can be compared
  // with a tolerance.
  for (float& value : positive) value = std::fabs(value) + 1e-3f;
  // The lambda uses whichever set is selected when it is called, and leaves its inputs unchanged,
  // so two calls differ only in the kernels. A new kernel needs a further slot in results.
  auto run = [&] {
    std::vector<std::vector<float>> results(9);
    results[0].resize(x.size()), ops::exp(x, results[0]);
    results[1].resize(x.size()), ops::log(positive, results[1]);
    results[2].resize(x.size()), ops::softmax(x, results[2]);
    // The numerators overwrite the copy in the slot; only they are compared here, not the returned
    // total.
    results[3] = x, ops::softmaxNumerators(results[3]);
    results[4] = {ops::logSumExp(x), ops::sum(x)};
    results[5].resize(rows), kernels::multiplyRows(mHalves.data(), rows, cols, cols, v.data(), results[5].data());
    results[6].resize(rows), kernels::multiplyRows(m.data(), rows, cols, cols, v.data(), results[6].data());
    results[7].resize(cols), kernels::weightedRowSum(mHalves.data(), rows, cols, cols, w.data(), results[7].data());
    results[8].resize(rows), bytes.multiply(v.data(), results[8].data());
    return results;
  };
  kernels::useInstructionSet(InstructionSet::baseline);
  const auto portable = run();
  // This is also the best set, as the skip above ensures, so the process ends the test on its
  // usual kernels without a reset.
  kernels::useInstructionSet(InstructionSet::avx2);
  const auto avx2 = run();
  for (size_t k = 0; k < portable.size(); ++k) {
    SCOPED_TRACE("result " + std::to_string(k));
    expectClose(portable[k], avx2[k], 1e-5f, 1e-5f);  // sums in another order, with and without FMA
  }
}

}  // namespace
