// Matrix products and linear layers against plain double loops: strides, transposed factors, bias,
// GELU, accumulation and scale in every precision, and the bfloat16 rounding and 8-bit quantisation
// themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine-support/kernels/Linear.h"
#include "engine-support/kernels/MatrixProduct.h"
#include "engine-support/kernels/ModelKernels.h"

namespace kernels = quorvane::kernels;
using kernels::Activation;
using kernels::BFloat16;
using kernels::Precision;

namespace {

std::vector<float> randomValues(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  std::vector<float> result(count);
  for (auto& value : result) value = values(generator);
  return result;
}

// The values as the product sees them in `precision`; 8-bit ones share one scale.
std::vector<float> rounded(std::vector<float> values, Precision precision) {
  if (precision == Precision::float32) return values;
  if (precision == Precision::int8) {
    const float scale = kernels::int8Scale(kernels::largestMagnitude(values.data(), 1, values.size(), values.size()));
    std::vector<int8_t> bytes(values.size());
    kernels::convertToInt8(values.data(), 1, values.size(), values.size(), 1.0f / scale, bytes.data());
    for (size_t i = 0; i < values.size(); ++i) values[i] = bytes[i] * scale;
    return values;
  }
  std::vector<BFloat16> halves(values.size());
  kernels::convertToBFloat16(values.data(), 1, values.size(), values.size(), halves.data());
  for (size_t i = 0; i < values.size(); ++i) values[i] = kernels::toFloat(halves[i]);
  return values;
}

// Every precision this CPU runs products in.
std::vector<Precision> precisions() {
  std::vector<Precision> result{Precision::float32};
  if (kernels::nativePrecision() == Precision::bfloat16) result.push_back(Precision::bfloat16);
  if (kernels::multipliesInt8Natively()) result.push_back(Precision::int8);
  return result;
}

TEST(MatrixProductTest, BFloat16RoundsToNearestEvenAndKeepsSpecialValues) {
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    float value, expected;
  };
  const Case cases[] = {{1.0f, 1.0f},
                        {1.0f + 1.0f / 256, 1.0f},                  // a tie rounds to the even neighbour
                        {1.0f + 3.0f / 256, 1.0f + 4.0f / 256},     // a tie rounds up to the even one
                        {1.0f + 1.0f / 256 + 1e-6f, 1.0f + 2.0f / 256},
                        {-2.5e-3f, -2.5024414e-3f},
                        {3.4e38f, infinity},  // above the largest bfloat16
                        {-infinity, -infinity}};
  for (const auto& c : cases) {
    BFloat16 converted;
    kernels::convertToBFloat16(&c.value, 1, 1, 1, &converted);
    EXPECT_EQ(kernels::toFloat(converted), c.expected) << c.value;
    kernels::reference::convertToBFloat16(&c.value, 1, 1, 1, &converted);
    EXPECT_EQ(kernels::toFloat(converted), c.expected) << c.value;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto convert : {&kernels::convertToBFloat16, &kernels::reference::convertToBFloat16}) {
    BFloat16 converted;
    convert(&nan, 1, 1, 1, &converted);
    EXPECT_TRUE(std::isnan(kernels::toFloat(converted)));
  }
}

// Strided rows of odd widths reach the vector loops and their tails; both conversions agree bit for bit.
TEST(MatrixProductTest, BFloat16ConversionsAgreeOverStridedRows) {
  constexpr size_t kRows = 5, kCols = 53, kStride = 61;
  auto values = randomValues(kRows * kStride, 7);
  for (auto& value : values) value *= 1e3f;
  std::vector<BFloat16> fast(kRows * kCols), plain(kRows * kCols);
  kernels::convertToBFloat16(values.data(), kRows, kCols, kStride, fast.data());
  kernels::reference::convertToBFloat16(values.data(), kRows, kCols, kStride, plain.data());
  for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i].bits, plain[i].bits) << i;
}

// Quantisation rounds to the nearest step (ties to even), saturates at ±127, and reports a NaN as an
// infinite magnitude; the vector kernels agree with the plain ones over strided rows with tails.
TEST(MatrixProductTest, Int8QuantisationRoundsAndAgreesOverStridedRows) {
  const float values[] = {0.0f, 0.5f, 1.5f, -2.5f, 126.6f, -300.0f, 1e9f};
  const int8_t expected[] = {0, 0, 2, -2, 127, -127, 127};
  int8_t bytes[std::size(values)];
  kernels::convertToInt8(values, 1, std::size(values), std::size(values), 1.0f, bytes);
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(bytes[i], expected[i]) << values[i];
  EXPECT_EQ(kernels::int8Scale(254.0f), 2.0f);
  EXPECT_EQ(kernels::int8Scale(0.0f), 1.0f);

  constexpr size_t kRows = 5, kCols = 53, kStride = 61;
  auto x = randomValues(kRows * kStride, 8);
  x[kStride + 52] = -3.0f;  // the largest, in a tail
  EXPECT_EQ(kernels::largestMagnitude(x.data(), kRows, kCols, kStride), 3.0f);
  EXPECT_EQ(kernels::reference::largestMagnitude(x.data(), kRows, kCols, kStride), 3.0f);
  std::vector<int8_t> fast(kRows * kCols), plain(kRows * kCols);
  kernels::convertToInt8(x.data(), kRows, kCols, kStride, 127.0f / 3.0f, fast.data());
  kernels::reference::convertToInt8(x.data(), kRows, kCols, kStride, 127.0f / 3.0f, plain.data());
  EXPECT_EQ(fast, plain);
  EXPECT_EQ(fast[52 + kCols], -127);

  x[2 * kStride + 7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(kernels::largestMagnitude(x.data(), kRows, kCols, kStride), std::numeric_limits<float>::infinity());
  EXPECT_EQ(kernels::reference::largestMagnitude(x.data(), kRows, kCols, kStride), std::numeric_limits<float>::infinity());
}

// The attention's softmax before its product, in float32 and rounded to bfloat16: rows wide enough for
// the vector loop, a tail, a lone lane, a score far below the rest (its term underflows to zero), a
// masked one (−inf), and a NaN that must not vanish.
TEST(MatrixProductTest, SoftmaxNumeratorsMatchDoubleExponentials) {
  const float infinity = std::numeric_limits<float>::infinity();
  for (size_t cols : {1ul, 16ul, 53ul, 1500ul}) {
    constexpr size_t kRows = 3;
    auto x = randomValues(kRows * cols, static_cast<uint32_t>(cols));
    for (auto& value : x) value *= 8.0f;
    x[cols - 1] = -200.0f;  // row 0: far below its maximum, unless alone
    if (cols > 2) x[cols + 1] = -infinity;
    auto terms = x;
    std::vector<BFloat16> rounded(kRows * cols);
    float inverseSums[kRows], roundedInverseSums[kRows];
    kernels::softmaxNumeratorRows(terms.data(), kRows, cols, inverseSums);
    auto scratch = x;
    kernels::softmaxNumeratorsToBFloat16(scratch.data(), kRows, cols, rounded.data(), roundedInverseSums);
    for (size_t r = 0; r < kRows; ++r) {
      const float* row = x.data() + r * cols;
      double maximum = -INFINITY, sum = 0;
      for (size_t c = 0; c < cols; ++c) maximum = std::max(maximum, static_cast<double>(row[c]));
      for (size_t c = 0; c < cols; ++c) {
        const double expected = std::exp(row[c] - maximum);
        sum += expected;
        EXPECT_NEAR(terms[r * cols + c], expected, expected * 1e-6 + 1e-37) << cols << " " << r << " " << c;
        EXPECT_NEAR(kernels::toFloat(rounded[r * cols + c]), expected, expected / 256 + 1e-37) << cols << " " << r << " " << c;
      }
      EXPECT_NEAR(inverseSums[r], 1.0 / sum, 1e-6 / sum) << cols << " " << r;
      EXPECT_NEAR(roundedInverseSums[r], 1.0 / sum, 1e-6 / sum) << cols << " " << r;
    }
  }
  std::vector<float> withNaN{0.5f, std::numeric_limits<float>::quiet_NaN(), -1.0f};
  std::vector<BFloat16> rounded(withNaN.size());
  float inverseSum = 0;
  auto scratch = withNaN;
  kernels::softmaxNumeratorsToBFloat16(scratch.data(), 1, withNaN.size(), rounded.data(), &inverseSum);
  EXPECT_TRUE(std::isnan(kernels::toFloat(rounded[1])));
  EXPECT_TRUE(std::isnan(inverseSum));
  kernels::softmaxNumeratorRows(withNaN.data(), 1, withNaN.size(), &inverseSum);
  EXPECT_TRUE(std::isnan(withNaN[1]));
  EXPECT_TRUE(std::isnan(inverseSum));
}

// A linear layer over strided and over overlapping rows, with each epilogue, against double loops over the
// inputs as the precision rounds them (8-bit inputs with one scale for the call, weights one per output).
TEST(MatrixProductTest, LinearMatchesReferenceInEveryPrecision) {
  constexpr size_t kOut = 40, kIn = 24, kRows = 19;
  struct Case {
    size_t rows, stride;
    bool bias;
    Activation activation;
    bool accumulate;
  };
  const Case cases[] = {{kRows, kIn, true, Activation::none, false},
                        {1, kIn, true, Activation::none, false},
                        {kRows, kIn + 5, false, Activation::none, false},
                        {kRows, kIn, true, Activation::gelu, false},
                        {kRows, kIn / 3, true, Activation::gelu, false},  // overlapping windows, as in a convolution
                        {kRows, kIn + 5, true, Activation::none, true},
                        {1, kIn, true, Activation::none, true}};
  const auto weight = randomValues(kOut * kIn, 1), bias = randomValues(kOut, 2), x = randomValues(kRows * (kIn + 5), 3);
  const auto start = randomValues(kRows * kOut, 4);
  for (Precision precision : precisions()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "precision " << int(precision) << " rows " << c.rows << " stride " << c.stride << " gelu "
                                      << (c.activation == Activation::gelu) << " accumulate " << c.accumulate);
      const kernels::Linear layer(weight, c.bias ? bias : std::vector<float>{}, kOut, kIn, precision);
      std::vector<float> y = c.accumulate ? start : std::vector<float>(kRows * kOut);
      if (c.accumulate) layer.accumulate(x.data(), c.rows, c.stride, y.data());
      else layer.apply(x.data(), c.rows, c.stride, y.data(), c.activation);

      std::vector<float> w;
      for (size_t o = 0; o < kOut; ++o) {
        const auto row = rounded(std::vector<float>(weight.begin() + o * kIn, weight.begin() + (o + 1) * kIn), precision);
        w.insert(w.end(), row.begin(), row.end());
      }
      std::vector<float> inputs;  // the call's rows, dense
      for (size_t r = 0; r < c.rows; ++r) inputs.insert(inputs.end(), x.begin() + r * c.stride, x.begin() + r * c.stride + kIn);
      if (precision == Precision::int8) inputs = rounded(inputs, precision);
      const double tolerance = precision == Precision::float32 ? 1e-5 : 1e-6;  // after rounding, only sums differ
      for (size_t r = 0; r < c.rows; ++r) {
        const auto row = rounded(std::vector<float>(inputs.begin() + r * kIn, inputs.begin() + (r + 1) * kIn),
                                 precision == Precision::int8 ? Precision::float32 : precision);
        std::vector<float> expected(kOut);
        kernels::reference::linear(row.data(), 1, w.data(), c.bias ? bias.data() : nullptr, kOut, kIn, expected.data());
        if (c.activation == Activation::gelu) kernels::reference::gelu(expected.data(), kOut);
        for (size_t o = 0; o < kOut; ++o) {
          const double wanted = expected[o] + (c.accumulate ? start[r * kOut + o] : 0.0f);
          ASSERT_NEAR(y[r * kOut + o], wanted, 1e-4 + tolerance * std::fabs(wanted)) << r << ", " << o;
        }
      }
    }
  }
}

// A bfloat16 layer's bfloat16 side (the MLP's hidden rows): results rounded as they leave the product,
// and inputs taken as already rounded, agree with the float32 side; a float32 layer refuses both.
TEST(MatrixProductTest, BFloat16ResultsAndInputsAgreeWithTheFloatSide) {
  constexpr size_t kOut = 40, kIn = 24, kRows = 19;
  const auto weight = randomValues(kOut * kIn, 1), bias = randomValues(kOut, 2), x = randomValues(kRows * kIn, 3);
  if (kernels::nativePrecision() == Precision::bfloat16) {
    const kernels::Linear layer(weight, bias, kOut, kIn, Precision::bfloat16);
    std::vector<float> wide(kRows * kOut);
    std::vector<BFloat16> narrow(kRows * kOut);
    layer.apply(x.data(), kRows, wide.data(), Activation::gelu);
    layer.apply(x.data(), kRows, narrow.data(), Activation::gelu);
    for (size_t i = 0; i < wide.size(); ++i)
      ASSERT_NEAR(kernels::toFloat(narrow[i]), wide[i], std::fabs(wide[i]) / 128 + 1e-6) << i;

    std::vector<BFloat16> roundedX(x.size());
    kernels::convertToBFloat16(x.data(), kRows, kIn, kIn, roundedX.data());
    const auto start = randomValues(kRows * kOut, 4);
    auto fromFloats = start, fromRounded = start;
    layer.accumulate(x.data(), kRows, fromFloats.data());
    layer.accumulate(roundedX.data(), kRows, fromRounded.data());
    for (size_t i = 0; i < start.size(); ++i) ASSERT_NEAR(fromRounded[i], fromFloats[i], 1e-6) << i;
  }
  const kernels::Linear exact(weight, bias, kOut, kIn, Precision::float32);
  std::vector<BFloat16> halves(kRows * kOut);
  std::vector<float> y(kRows * kOut);
  EXPECT_THROW(exact.apply(x.data(), kRows, halves.data(), Activation::none), std::logic_error);
  EXPECT_THROW(exact.accumulate(halves.data(), kRows, y.data()), std::logic_error);
}

// An 8-bit layer's input without a scale: all zeros give exactly the bias, a NaN makes every result NaN
// (as it does in the other precisions) rather than vanishing in the quantisation.
TEST(MatrixProductTest, Int8LayerKeepsZeroInputsExactAndNaNVisible) {
  if (!kernels::multipliesInt8Natively()) GTEST_SKIP() << "no 8-bit products on this CPU";
  constexpr size_t kOut = 40, kIn = 24, kRows = 3;
  const auto weight = randomValues(kOut * kIn, 1), bias = randomValues(kOut, 2);
  const kernels::Linear layer(weight, bias, kOut, kIn, Precision::int8);
  std::vector<float> x(kRows * kIn, 0.0f), y(kRows * kOut);
  layer.apply(x.data(), kRows, y.data());
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], bias[i % kOut], 1e-6f * std::fabs(bias[i % kOut])) << i;
  x[kIn + 5] = std::numeric_limits<float>::quiet_NaN();
  layer.apply(x.data(), kRows, y.data());
  for (size_t i = 0; i < y.size(); ++i) ASSERT_TRUE(std::isnan(y[i])) << i;
}

// scale · a · bᵀ and a · b over column slices of wider matrices: the attention products' layout.
TEST(MatrixProductTest, StridedProductsWithScaleMatchReference) {
  constexpr size_t kRows = 7, kInner = 16, kCols = 33, kWide = 3 * kInner;
  const auto a = randomValues(kRows * kWide, 5), b = randomValues(kCols * kWide, 6);
  for (bool transposed : {true, false}) {
    SCOPED_TRACE(transposed ? "a · bᵀ" : "a · b");
    // b is [kCols, kInner] within rows of kWide when transposed, else [kInner, kCols] within rows of kWide.
    const size_t cols = transposed ? kCols : kInner + 4;
    std::vector<float> c(kRows * (cols + 2), -1.0f);
    const float scale = transposed ? 0.25f : 1.0f;
    kernels::multiply({.rows = kRows, .inner = kInner, .cols = cols, .aStride = kWide, .bStride = kWide,
                       .cStride = cols + 2, .bTransposed = transposed, .scale = scale},
                      a.data() + 3, b.data() + 1, nullptr, c.data());
    for (size_t r = 0; r < kRows; ++r) {
      for (size_t j = 0; j < cols; ++j) {
        double total = 0;
        for (size_t k = 0; k < kInner; ++k)
          total += double(a[r * kWide + 3 + k]) * (transposed ? b[j * kWide + 1 + k] : b[k * kWide + 1 + j]);
        ASSERT_NEAR(c[r * (cols + 2) + j], scale * total, 1e-5) << r << ", " << j;
      }
      EXPECT_EQ(c[r * (cols + 2) + cols], -1.0f);  // the row padding stays untouched
    }
  }
}

}  // namespace
