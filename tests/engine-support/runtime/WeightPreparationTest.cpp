// The forms weights are prepared in, on any CPU: a linear layer's float32, bfloat16 and 8-bit weights (with
// their scales and row sums) and a decoder matrix's 8-bit rows or stored 16-bit floats read back from the
// prepared file exactly as they were converted.
#include <gtest/gtest.h>

#include <random>

#include "engine-support/runtime/WeightPreparation.h"
#include "engine/conversion/WhisperTensors.h"
#include "support/TestModels.h"

namespace fs = std::filesystem;
using quorvane::kernels::Precision;
using quorvane::runtime::PreparedWeights;

namespace {

// The two sizes differ so that swapping rows and columns somewhere in the preparation would not go
// unnoticed.
constexpr size_t kOut = 24, kIn = 40;

std::vector<float> values(uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  std::vector<float> result(kOut * kIn);
  for (float& value : result) value = normal(generator);
  return result;
}

// Copies a prepared buffer into a vector, so that a whole buffer can be compared and printed by
// one expectation.
template <typename T>
std::vector<T> copy(const quorvane::kernels::WeightBuffer<T>& buffer) {
  return std::vector<T>(buffer.begin(), buffer.end());
}

class WeightPreparationTest : public ::testing::Test {
 protected:
  // Prepares `name` twice from the weights file (made, then read back) and answers both, with whether
  // the second load had to convert.
  template <typename Prepare>
  auto twice(Prepare prepare) {
    // The first load is expected to convert and save, the second to find everything in the
    // prepared file. That holds only if no prepared file is left from an earlier round, which is
    // why the tests delete it before each call.
    bool convertedAgain = false;
    auto first = load(prepare, nullptr);
    auto second = load(prepare, &convertedAgain);
    EXPECT_FALSE(convertedAgain);
    return std::pair(std::move(first), std::move(second));
  }

  template <typename Prepare>
  auto load(Prepare prepare, bool* converted) {
    // The weights file and the prepared file are opened anew on every call, so the second result
    // comes from disk and not from memory. Both objects are gone when the caller reads the result,
    // so the returned buffers must remain valid without them.
    quorvane::SafetensorsFile file(weights);
    PreparedWeights prepared(file, "test");
    // The callback hands over the original floats and runs only when a conversion needs them,
    // which makes it the place to notice one.
    auto result = prepare(prepared, [&, converted] {
      if (converted) *converted = true;
      return file.floats("w", {kOut, kIn});
    });
    // Saving has to follow prepare(), since that call produces what the next load reads back.
    prepared.save();
    return result;
  }

  // `weights` is built from `folder`, and members are initialised in the order of their
  // declaration, so the folder must stay first.
  testmodels::TempFolder folder;
  fs::path weights = folder.path() / "weights.safetensors";
  const std::vector<float> original = values(3);

  void SetUp() override {
    veltran::conversion::writeSafetensors(
        weights, {{"w", veltran::conversion::Tensor::fromFloats({kOut, kIn}, original,
                                                                veltran::conversion::TensorStorage::float32)}});
  }
};

TEST_F(WeightPreparationTest, LinearWeightsOfEveryPrecisionReadBackAsConverted) {
  for (Precision precision : {Precision::float32, Precision::bfloat16, Precision::int8}) {
    SCOPED_TRACE(quorvane::runtime::precisionName(precision));
    fs::remove_all(folder.path() / ("weights.test.prepared"));
    // Converted straight from the values in memory. The weights file stores them as float32
    // without loss, so the prepared forms must match this bit for bit.
    const auto expected = quorvane::kernels::convertLinearWeights(original, kOut, kIn, precision);
    const auto [made, read] = twice([&](PreparedWeights& prepared, const auto& floats) {
      return quorvane::runtime::prepareLinearWeights(prepared, "w", kOut, kIn, precision, floats);
    });
    for (const auto* weights : {&made, &read}) {
      EXPECT_EQ(weights->precision, precision);
      // All buffers are compared for every precision, so one that the conversion leaves empty must
      // also come back empty.
      EXPECT_EQ(copy(weights->floats), copy(expected.floats));
      ASSERT_EQ(weights->bfloats.size(), expected.bfloats.size());
      for (size_t i = 0; i < expected.bfloats.size(); ++i) ASSERT_EQ(weights->bfloats[i].bits, expected.bfloats[i].bits);
      EXPECT_EQ(copy(weights->bytes), copy(expected.bytes));
      EXPECT_EQ(copy(weights->scales), copy(expected.scales));
    }
  }
}

TEST_F(WeightPreparationTest, DecoderRowsReadBackAsConverted) {
  using quorvane::runtime::RowStorage;
  std::vector<int8_t> bytes(kOut * kIn);
  std::vector<float> scales(kOut);
  quorvane::kernels::quantizeRows(original.data(), kOut, kIn, bytes.data(), scales.data());
  const bool packed = quorvane::kernels::packsRows(kIn);
  // Packing rearranges the bytes of the rows and depends on the row length, so the expected bytes
  // go through the same step whenever the kernels would pack them.
  if (packed) quorvane::kernels::packRows(bytes, kOut, kIn);
  std::vector<quorvane::Float16> halves(original.size());
  quorvane::convertFloatToHalf(original.data(), halves.data(), halves.size());
  for (RowStorage storage : {RowStorage::int8, RowStorage::stored}) {
    SCOPED_TRACE(storage == RowStorage::int8 ? "int8" : "stored");
    fs::remove_all(folder.path() / ("weights.test.prepared"));
    const auto [made, read] = twice([&](PreparedWeights& prepared, const auto& floats) {
      // The two sources serve different storages: the 8-bit rows are quantized from the floats,
      // and the stored form takes the 16-bit values of the last callback.
      return quorvane::runtime::prepareVectorWeights(prepared, "w", kOut, kIn, storage, floats, [&] { return halves; });
    });
    for (const auto* weights : {&made, &read}) {
      EXPECT_EQ(weights->rows, kOut);
      EXPECT_EQ(weights->cols, kIn);
      if (storage == RowStorage::int8) {
        EXPECT_EQ(copy(weights->bytes), bytes);
        EXPECT_EQ(copy(weights->rowScales), scales);
        EXPECT_EQ(weights->packed, packed);
      } else {
        ASSERT_EQ(weights->halves.size(), halves.size());
        for (size_t i = 0; i < halves.size(); ++i) ASSERT_EQ(weights->halves[i].bits, halves[i].bits);
      }
    }
  }
}

}  // namespace
