/*
 * Converts whole arrays between float and half precision, through the AVX2 build when runsAvx2()
 * holds and otherwise with the scalar conversions of the header.
 */
#include "engine-support/kernels/Float16.h"

#include "engine-support/kernels/InstructionSet.h"
#include "engine-support/kernels/KernelsAvx2.h"

namespace quorvane {

void convertFloatToHalf(const float* source, Float16* destination, size_t count) {
  // The instruction set is checked once per call, which keeps dispatch out of the loop.
  if (kernels::runsAvx2()) return kernels::avx2::convertFloatToHalf(source, destination, count);
#pragma omp simd
  for (size_t i = 0; i < count; ++i) destination[i].bits = halfBitsOf(source[i]);
}

void convertHalfToFloat(const Float16* source, float* destination, size_t count) {
  if (kernels::runsAvx2()) return kernels::avx2::convertHalfToFloat(source, destination, count);
#pragma omp simd
  for (size_t i = 0; i < count; ++i) destination[i] = floatOfHalfBits(source[i].bits);
}

}  // namespace quorvane
