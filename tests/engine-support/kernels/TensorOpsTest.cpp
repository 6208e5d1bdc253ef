// The fast tensor operations and model kernels against their plain reference loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine-support/kernels/ModelKernels.h"
#include "engine-support/kernels/TensorOps.h"

namespace ops = quorvane::ops;
namespace kernels = quorvane::kernels;

namespace {

std::vector<float> randomValues(size_t count, float spread, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> values(-spread, spread);
  std::vector<float> result(count);
  for (auto& value : result) value = values(generator);
  return result;
}

void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float relative, float absolute) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], absolute + relative * std::fabs(expected[i])) << "at " << i;
}

TEST(TensorOpsTest, ExpMatchesReferenceAcrossTheFloatRange) {
  const std::vector<float> edges{0.0f, -87.0f, 88.5f, -100.0f, 100.0f, -std::numeric_limits<float>::infinity()};
  std::vector<float> x = randomValues(4099, 90.0f, 1);
  x.insert(x.begin(), edges.begin(), edges.end());  // in whole vector lanes
  x.insert(x.end(), edges.begin(), edges.end());    // partly in the scalar tail
  std::vector<float> fast(x.size()), reference(x.size());
  ops::exp(x, fast);
  ops::reference::exp(x, reference);
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isinf(reference[i])) EXPECT_TRUE(std::isinf(fast[i])) << x[i];
    else if (reference[i] < std::numeric_limits<float>::min()) EXPECT_LE(fast[i], std::numeric_limits<float>::min()) << x[i];
    else EXPECT_NEAR(fast[i], reference[i], 4e-7f * reference[i]) << x[i];
  }
}

TEST(TensorOpsTest, LogMatchesDoublePrecisionAcrossTheFloatRange) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> edges{0.0f, -1.0f, inf, NAN, 1e-40f, std::numeric_limits<float>::min(), 1.0f, 0.70710677f};
  std::vector<float> x = randomValues(4099, 90.0f, 13);
  for (float& value : x) value = std::exp(value);  // magnitudes from 1e-39 to 1e39
  x.insert(x.begin(), edges.begin(), edges.end());  // in whole vector lanes
  x.insert(x.end(), edges.begin(), edges.end());    // partly in the scalar tail
  std::vector<float> fast(x.size());
  ops::log(x, fast);
  for (size_t i = 0; i < x.size(); ++i) {
    const double expected = std::log(static_cast<double>(x[i]));
    if (std::isnan(expected)) EXPECT_TRUE(std::isnan(fast[i])) << x[i];
    else if (std::isinf(expected)) EXPECT_EQ(fast[i], static_cast<float>(expected)) << x[i];
    else EXPECT_NEAR(fast[i], expected, 2.5e-7 * std::fabs(expected) + 1e-7) << x[i];
  }
}

TEST(TensorOpsTest, SoftmaxFamilyMatchesReference) {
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
    if (i == 7) continue;
    ASSERT_NEAR(fast[i], reference[i], 1e-4f) << i;
  }
  EXPECT_NEAR(ops::logSumExp(x), ops::reference::logSumExp(x), 1e-4f);
  const float ruledOut[] = {-INFINITY, -INFINITY};
  EXPECT_EQ(ops::logSumExp(ruledOut), -INFINITY);
}

TEST(TensorOpsTest, SoftmaxNumeratorsOverAnAttentionRowMatchReference) {
  std::vector<float> x = randomValues(1501, 20.0f, 3);
  x[3] = -std::numeric_limits<float>::infinity();
  std::vector<float> numerators = x, reference(x.size());
  const float total = ops::softmaxNumerators(numerators);
  ops::reference::softmax(x, reference);
  for (float& value : numerators) value /= total;
  expectClose(numerators, reference, 1e-5f, 1e-12f);
  EXPECT_EQ(numerators[3], 0.0f);
}

TEST(TensorOpsTest, SelectionOperations) {
  const std::vector<float> x{0.5f, 3.0f, NAN, 3.0f, -1.0f, 2.0f};
  EXPECT_EQ(ops::argmax(x), 1u);  // first of the tied maxima; NaN skipped
  std::vector<float> values(3);
  std::vector<int32_t> indices(3);
  const std::vector<float> y{0.5f, 3.0f, 1.0f, 3.0f, -1.0f, 2.0f};
  EXPECT_EQ(ops::topK(y, 3, values, indices), 3u);
  EXPECT_EQ(indices, (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(values, (std::vector<float>{3.0f, 3.0f, 2.0f}));
  std::vector<float> sums(3);
  ops::cumulativeSum(values, sums);
  EXPECT_EQ(sums, (std::vector<float>{3.0f, 6.0f, 8.0f}));
  std::vector<float> gathered(2);
  const std::vector<int32_t> at{5, 0};
  ops::gather(y, at, gathered);
  EXPECT_EQ(gathered, (std::vector<float>{2.0f, 0.5f}));
  std::vector<float> logs(1);
  ops::log(std::vector<float>{1.0f}, logs);
  EXPECT_EQ(logs[0], 0.0f);
}

TEST(ModelKernelsTest, LayerNormAndGeluMatchReference) {
  const size_t rows = 3, width = 384;
  std::vector<float> x = randomValues(rows * width, 4.0f, 3), gamma = randomValues(width, 1.0f, 4),
                     beta = randomValues(width, 1.0f, 5);
  kernels::LayerNorm norm{gamma, beta};
  std::vector<float> fast(x.size()), reference(x.size());
  norm.apply(x.data(), rows, fast.data());
  kernels::reference::layerNorm(x.data(), rows, width, gamma.data(), beta.data(), reference.data());
  expectClose(fast, reference, 1e-5f, 1e-5f);

  std::vector<float> activations = randomValues(200000, 12.0f, 6);  // large enough for the parallel path
  fast = activations;
  reference = activations;
  kernels::gelu(fast.data(), fast.size());
  kernels::reference::gelu(reference.data(), reference.size());
  expectClose(fast, reference, 1e-6f, 1e-7f);
}

// Odd sizes reach every tail; the vector layer is large enough to be split over the thread team.
TEST(ModelKernelsTest, VectorProductsMatchReferenceInBothPrecisions) {
  const size_t rows = 301, cols = 203, stride = 211;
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
  kernels::VectorLinear half{{halves, {}, rows, cols}, bias}, single{{{}, weights, rows, cols}, bias};
  kernels::reference::linear(x.data(), 1, weights.data(), bias.data(), rows, cols, expected.data());
  for (const auto* layer : {&half, &single}) {
    std::vector<float> y(rows);
    layer->apply(x.data(), y.data());
    expectClose(y, expected, 1e-5f, 1e-5f);
    layer->accumulate(x.data(), y.data());
    std::vector<float> doubled(expected);
    for (auto& value : doubled) value *= 2;
    expectClose(y, doubled, 1e-5f, 1e-5f);
    std::vector<float> row(cols);
    layer->weight.row(rows - 1, row.data());
    EXPECT_TRUE(std::equal(row.begin(), row.end(), weights.end() - static_cast<std::ptrdiff_t>(cols)));
  }
}

}  // namespace
