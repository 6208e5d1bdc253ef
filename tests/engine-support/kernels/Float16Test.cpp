// Half-precision conversions: the portable bit conversions against known values and exhaustively
// against themselves, and bit for bit against the F16C instructions where the CPU has them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine-support/kernels/Float16.h"
#include "engine-support/kernels/InstructionSet.h"

namespace {

using quorvane::Float16;
using quorvane::kernels::InstructionSet;

// One pair of bit patterns, used in both directions. Bits rather than numbers are stored because
// comparing floats would treat the two zeros as equal and a NaN as unequal to itself.
struct HalfCase {
  uint32_t floatBits;
  uint16_t halfBits;
  const char* what;
};

// Values whose rounding or class is easy to get wrong.
constexpr HalfCase kToHalf[] = {
    {0x00000000, 0x0000, "zero"},
    {0x80000000, 0x8000, "negative zero"},
    {0x3F800000, 0x3C00, "one"},
    {0x477FE000, 0x7BFF, "largest half, 65504"},
    {0x477FEFFF, 0x7BFF, "just below the midpoint to infinity"},
    {0x477FF000, 0x7C00, "65520, the tie to infinity, rounds to even"},
    {0xC77FF000, 0xFC00, "-65520"},
    {0x7F7FFFFF, 0x7C00, "largest float"},
    {0x7F800000, 0x7C00, "infinity"},
    {0xFF800000, 0xFC00, "negative infinity"},
    {0x3F801000, 0x3C00, "1 + 2^-11, a tie, rounds down to even"},
    {0x3F803000, 0x3C02, "1 + 3·2^-11, a tie, rounds up to even"},
    {0x3F801001, 0x3C01, "just above a tie"},
    {0x38800000, 0x0400, "smallest normal half, 2^-14"},
    {0x387FC000, 0x03FF, "largest subnormal half"},
    {0x387FE000, 0x0400, "tie between the largest subnormal and the smallest normal, rounds to even"},
    {0x33800000, 0x0001, "smallest subnormal half, 2^-24"},
    {0x33000000, 0x0000, "2^-25, a tie, rounds down to zero"},
    {0x33000001, 0x0001, "just above 2^-25"},
    {0x33C00000, 0x0002, "3·2^-25, a tie, rounds up to even"},
    {0xB4200000, 0x8002, "-5·2^-25, a tie, rounds down to even"},
    {0x00000001, 0x0000, "smallest float subnormal"},
    {0x7FC00000, 0x7E00, "quiet NaN"},
    {0xFFC02000, 0xFE01, "negative quiet NaN with a payload"},
    {0x7F800001, 0x7E00, "signalling NaN, payload below half precision"},
    {0x7F802000, 0x7E01, "signalling NaN with a payload: quieted"},
};

// Widening is exact, so no case here rounds. The table is still not the first one reversed:
// signalling NaN 0x7C01 gains the quiet bit, and its payload of 1 moves up 13 places to 0x2000,
// giving 0x7FC02000.
constexpr HalfCase kToFloat[] = {
    {0x00000000, 0x0000, "zero"},
    {0x80000000, 0x8000, "negative zero"},
    {0x33800000, 0x0001, "smallest subnormal"},
    {0x387FC000, 0x03FF, "largest subnormal"},
    {0x38800000, 0x0400, "smallest normal"},
    {0x477FE000, 0x7BFF, "largest half"},
    {0x7F800000, 0x7C00, "infinity"},
    {0xFF800000, 0xFC00, "negative infinity"},
    {0x7FC00000, 0x7E00, "quiet NaN"},
    {0x7FC02000, 0x7C01, "signalling NaN: quieted, payload kept"},
    {0xFFFFE000, 0xFFFF, "negative NaN, all payload bits"},
};

TEST(Float16Test, ScalarConversionsOfEdgeValues) {
  // Narrowing drops 13 fraction bits, so a remainder of 0x1000 is a tie. 0x3F801000 lies between
  // 0x3C00 and 0x3C01 and takes the even 0x3C00; 0x3F803000 lies between 0x3C01 and 0x3C02 and
  // takes 0x3C02.
  for (const HalfCase& c : kToHalf)
    EXPECT_EQ(Float16(std::bit_cast<float>(c.floatBits)).bits, c.halfBits) << c.what;
  for (const HalfCase& c : kToFloat)
    EXPECT_EQ(std::bit_cast<uint32_t>(Float16::fromBits(c.halfBits).toFloat()), c.floatBits) << c.what;
}

TEST(Float16Test, EveryHalfSurvivesARoundTripThroughFloat) {
  // The counter is wider than a half because a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const Float16 half = Float16::fromBits(static_cast<uint16_t>(bits));
    const float value = half.toFloat();
    // Signalling NaNs can't survive the trip: 0x7C01 is quieted on the way up and would return as
    // 0x7E01.
    if (std::isnan(value)) continue;  // checked against the table and the hardware
    ASSERT_EQ(Float16(value).bits, bits) << std::hex << bits;
  }
}

// Every half, the edge floats and a million random float bit patterns, converted by the portable and
// the F16C bulk conversions: bit for bit the same.
TEST(Float16Test, PortableAndF16CConversionsAgreeBitForBit) {
  if (quorvane::kernels::bestInstructionSet() != InstructionSet::avx2) GTEST_SKIP() << "this CPU has no F16C";
  std::vector<Float16> halves(0x10000);
  // Each half sits at the index equal to its bits, which lets the failure message below print the
  // index as the input.
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) halves[bits] = Float16::fromBits(static_cast<uint16_t>(bits));
  std::vector<float> floats;
  for (const HalfCase& c : kToHalf) floats.push_back(std::bit_cast<float>(c.floatBits));
  // The fixed seed gives the same patterns on every run, so a mismatch can be reproduced. Using
  // raw 32-bit outputs spreads the inputs over all exponents, including NaNs and values far
  // outside the range of a half.
  std::mt19937 generator(3);
  for (int i = 0; i < 1000000; ++i) floats.push_back(std::bit_cast<float>(static_cast<uint32_t>(generator())));

  // The bulk conversions take no instruction set as an argument, so it has to be selected before
  // they are called. Results are appended as bits, which keeps NaN payloads and the sign of zero
  // comparable.
  auto convert = [&](InstructionSet set, std::vector<uint32_t>& fromHalves, std::vector<uint16_t>& fromFloats) {
    quorvane::kernels::useInstructionSet(set);
    std::vector<float> wide(halves.size());
    std::vector<Float16> narrow(floats.size());
    quorvane::convertHalfToFloat(halves.data(), wide.data(), halves.size());
    quorvane::convertFloatToHalf(floats.data(), narrow.data(), floats.size());
    for (float value : wide) fromHalves.push_back(std::bit_cast<uint32_t>(value));
    for (Float16 value : narrow) fromFloats.push_back(value.bits);
  };
  std::vector<uint32_t> portableFloats, hardwareFloats;
  std::vector<uint16_t> portableHalves, hardwareHalves;
  // The portable run comes first and the avx2 run last, so the set reported as best above is the
  // one selected when the test ends.
  convert(InstructionSet::baseline, portableFloats, portableHalves);
  convert(InstructionSet::avx2, hardwareFloats, hardwareHalves);
  for (size_t i = 0; i < portableFloats.size(); ++i)
    ASSERT_EQ(portableFloats[i], hardwareFloats[i]) << "half " << std::hex << i;
  // The index says nothing about the input here, so the message prints the bits of the float that
  // was converted.
  for (size_t i = 0; i < portableHalves.size(); ++i)
    ASSERT_EQ(portableHalves[i], hardwareHalves[i]) << "float " << std::hex << std::bit_cast<uint32_t>(floats[i]);
}

}  // namespace
