/*
 * Checks the multi-dimensional array, its half-precision conversions and the tensor wrapper
 * through small cases whose results can be worked out by hand. The two helpers read elements in
 * linear order through valueAt, which yields a double whatever the element type, so one comparison
 * serves several types. The array tests go from shape arithmetic and allocation to fills, copies
 * and the contents stamp. The last two tests cover bulk half conversion and the round trip between
 * tensors, vectors and arrays.
 */
#include "engine-support/runtime/MLMultiArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine-support/runtime/MLTensor.h"

using namespace quorvane;
using DT = MLMultiArrayDataType;

namespace {

std::vector<double> values(const MLMultiArray& array) {
  std::vector<double> all;
  for (size_t i = 0; i < array.count(); ++i) all.push_back(array.valueAt(i));
  return all;
}

// Compares exactly, so expected must be representable in the element type. An array without
// elements counts as equal.
bool allEqual(const MLMultiArray& array, double expected) {
  for (size_t i = 0; i < array.count(); ++i)
    if (array.valueAt(i) != expected) return false;
  return true;
}

TEST(MLMultiArrayTest, ShapeStridesAndCount) {
  MLMultiArray array({1, 384, 1, 224}, DT::float16);
  EXPECT_EQ(array.count(), 384u * 224u);
  // Row-major strides: each is the product of the dimensions to its right, so the last is 1, the
  // next two are 224 and the first is 384 × 224 = 86016.
  EXPECT_EQ(array.strides(), (std::vector<int>{384 * 224, 224, 224, 1}));
  EXPECT_TRUE(allEqual(array, 0));
  EXPECT_THROW(MLMultiArray({2, -1}, DT::float32), std::invalid_argument);
  // Products that wrap, or that int strides and offsets cannot address, are refused.
  EXPECT_THROW(MLMultiArray({1 << 30, 1 << 30, 16}, DT::float32), std::invalid_argument);
  // 2^32 one-byte elements still fit a 64-bit count but not an int. The shape before it has 2^64
  // elements, which wraps to 0 in 64 bits.
  EXPECT_THROW(MLMultiArray({1 << 16, 1 << 16}, DT::int8), std::invalid_argument);
}

TEST(MLMultiArrayTest, HalfFloatArraysLieOverAPixelBufferLayout) {
  auto zeros = MLMultiArray::make({1, 384, 1, 224}, DT::float16, 0.0f);
  // The first number is the last dimension, 224; the second equals the product of the others, 1 ×
  // 384 × 1.
  EXPECT_EQ(zeros.pixelBufferLayout(), (PixelBufferLayout{224, 384}));
  EXPECT_TRUE(allEqual(zeros, 0));

  auto masked = MLMultiArray::make({1, 224}, DT::float16, -10000.0f);
  EXPECT_TRUE(allEqual(masked, -10000));  // -10000 is exact in half precision

  // A shape without dimensions has no pixel buffer layout, so making a float16 array of it throws
  // instead of returning a scalar.
  EXPECT_EQ(MLMultiArray::pixelBuffer({}), std::nullopt);
  EXPECT_THROW(MLMultiArray::make({}, DT::float16, 0.0f), MLMultiArrayCreationError);
  try {
    MLMultiArray::make({}, DT::float16, 1.0f);
  } catch (const MLMultiArrayCreationError& error) {
    EXPECT_STREQ(error.what(), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
  }
}

// The C++ type of the initial value decides, not whether the value would fit: 2.0 is exact in
// float16, yet a double leaves that array at zero. No mismatch throws.
TEST(MLMultiArrayTest, InitialValueFillsOnlyWhenItsTypeMatches) {
  struct Case {
    const char* name;
    MLMultiArray array;
    double expected;
  };
  Case cases[] = {
      {"float32 with float", MLMultiArray::make({2, 3}, DT::float32, 1.5f), 1.5},
      {"float64 with double", MLMultiArray::make({4}, DT::float64, 2.25), 2.25},
      {"int32 with int32", MLMultiArray::make({5}, DT::int32, int32_t{-7}), -7},
      {"int8 with int8", MLMultiArray::make({3}, DT::int8, int8_t{9}), 9},
      {"float16 with double is not filled", MLMultiArray::make({3}, DT::float16, 2.0), 0},
      {"float32 with int32 is not filled", MLMultiArray::make({3}, DT::float32, int32_t{4}), 0},
      {"int32 with float is not filled", MLMultiArray::make({3}, DT::int32, 4.0f), 0},
  };
  for (const auto& c : cases) EXPECT_TRUE(allEqual(c.array, c.expected)) << c.name;
}

TEST(MLMultiArrayTest, FromValuesMakesIntegerRowOfGivenRank) {
  auto array = MLMultiArray::from({5, 7}, 3);
  // The values lie along the last dimension and the rank is reached with leading ones, so two
  // values at rank 3 give {1, 1, 2}.
  EXPECT_EQ(array.shape(), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(array.dataType(), DT::int32);
  EXPECT_EQ(values(array), (std::vector<double>{5, 7}));
}

TEST(MLMultiArrayTest, OffsetsAndIndexedFills) {
  MLMultiArray array({2, 3, 4}, DT::int32);
  // With strides {12, 4, 1} passed in, the offset is 0 × 12 + 1 × 4 + 2 × 1 = 6. The calls below
  // use the array's own strides, which are the same here.
  EXPECT_EQ(array.linearOffset({0, 1, 2}, std::vector<int>{12, 4, 1}), 6);
  EXPECT_EQ(array.linearOffset({1, 2, 3}), 12 + 8 + 3);
  // The missing third index adds nothing: 1 × 12 + 2 × 4 = 20.
  EXPECT_EQ(array.linearOffset({1, 2}), 20);  // positions both lists have

  // Each inner list is one element's full index: {0, 0, 1} is offset 1 and {1, 2, 3} is offset 23,
  // the last of 24.
  array.fill({{0, 0, 1}, {1, 2, 3}}, int32_t{4});
  EXPECT_EQ(array.valueAt(1), 4);
  EXPECT_EQ(array.valueAt(23), 4);
  EXPECT_EQ(array.valueAt(0), 0);
  EXPECT_THROW(array.fill({{0}}, 1.0f), std::logic_error);  // the value must be the element type
}

TEST(MLMultiArrayTest, FillLastDimensionWritesTheRange) {
  auto logits = MLMultiArray::make({1, 1, 6}, DT::float32, 1.0f);
  // The end is exclusive: 2 to 5 writes elements 2, 3 and 4 and leaves 5 alone.
  logits.fillLastDimension(2, 5, -INFINITY);
  EXPECT_EQ(values(logits), (std::vector<double>{1, 1, -INFINITY, -INFINITY, -INFINITY, 1}));
  MLMultiArray wrongShape({2, 6}, DT::float32);
  EXPECT_THROW(wrongShape.fillLastDimension(0, 1, 0), std::logic_error);
}

TEST(MLMultiArrayTest, ValuesConvertThroughEveryElementType) {
  for (DT type : {DT::int32, DT::float16, DT::float32, DT::float64, DT::int8}) {
    MLMultiArray array({3}, type);
    // 3 and 1 are exact in all five element types, int8 and float16 included, so the comparisons
    // need no tolerance.
    array.setValue(2, 3.0);
    EXPECT_EQ(array.valueAt(2), 3.0) << dataTypeName(type);
    MLMultiArray duplicate = array.copy();
    array.setValue(2, 1.0);
    EXPECT_EQ(duplicate.valueAt(2), 3.0) << "copy is deep for " << dataTypeName(type);
    EXPECT_EQ(dataTypeFromName(dataTypeName(type)), type);
  }
}

// Results derived from an array are kept under its contents stamp: any mutable access renews it, reading
// does not, and no two arrays share one.
TEST(MLMultiArrayTest, ContentsStampChangesWithEveryMutableAccessOnly) {
  MLMultiArray array({2, 3}, DT::float32);
  MLMultiArray other({2, 3}, DT::float32);
  EXPECT_NE(array.contentsStamp(), other.contentsStamp());
  // The const reference selects the const overloads. Calling data or dataPointer on the array
  // itself would pick the mutable ones and renew the stamp even if nothing were written.
  const MLMultiArray& reader = array;
  uint64_t stamp = array.contentsStamp();
  (void)reader.data<float>();
  (void)reader.dataPointer();
  (void)reader.valueAt(0);
  EXPECT_EQ(array.contentsStamp(), stamp);
  // The second entry only asks for the mutable pointer: handing it out must renew the stamp, since
  // later writes through it cannot be observed.
  const std::function<void()> writes[] = {[&] { array.data<float>()[0] = 1; }, [&] { array.dataPointer(); },
                                          [&] { array.setValue(1, 2.0); }, [&] { array.fillAll(3.0f); }};
  for (const auto& write : writes) {
    write();
    EXPECT_NE(array.contentsStamp(), stamp);
    // Taking the new stamp makes the next round compare with the state just before its own write,
    // not with the first stamp.
    stamp = array.contentsStamp();
  }
  MLMultiArray copied = array.copy();
  EXPECT_NE(copied.contentsStamp(), array.contentsStamp());
}

TEST(Float16Test, BulkConversionsMatchScalarOnes) {
  std::vector<float> source;
  // 37 elements leave a remainder after blocks of 4, 8 or 16, so a conversion working in blocks
  // must also handle its tail. The scale runs from 1/8 to 8 and both signs occur.
  for (int i = 0; i < 37; ++i) source.push_back(std::ldexp(static_cast<float>(i) - 18.3f, i % 7 - 3));
  std::vector<Float16> halves(source.size());
  std::vector<float> back(source.size());
  convertFloatToHalf(source.data(), halves.data(), source.size());
  convertHalfToFloat(halves.data(), back.data(), back.size());
  for (size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(halves[i], Float16(source[i])) << i;
    // Half precision keeps 11 significant bits, so rounding costs at most 1/2048 of a normal
    // value; the bound allows twice that.
    EXPECT_NEAR(back[i], source[i], std::abs(source[i]) / 1024 + 1e-7) << i;
  }
}

TEST(MLTensorTest, ReadsBackFloatAndIntegerScalars) {
  MLTensor floats({2}, std::vector<float>{1.5f, -2.0f});
  EXPECT_EQ(floats.toFloatArray(), (std::vector<float>{1.5f, -2.0f}));
  // Reading as integers drops the fraction: 1.5 becomes 1.
  EXPECT_EQ(floats.asIntArray(), (std::vector<int>{1, -2}));
  MLTensor ints({1, 2}, std::vector<int32_t>{3, 4});
  EXPECT_EQ(ints.toFloatArray(), (std::vector<float>{3, 4}));
  MLMultiArray array = ints.toMLMultiArray();
  EXPECT_EQ(array.shape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(array.dataType(), DT::int32);

  MLTensor halves(MLMultiArray({2}, DT::float16));
  try {
    halves.toFloatArray();
    // FAIL records the failure and returns; it does not throw, so the handler below sees only
    // errors from the read-back.
    FAIL() << "half-precision read-back must fail";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unsupported scalar type: float16");
  }
}

}  // namespace
