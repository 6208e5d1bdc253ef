/*
 * Computes exponentials, logarithms, softmax variants, sums, selections and lookups over float
 * spans. Functions that have an AVX2 kernel ask runsAvx2() first and hand it the whole span;
 * otherwise a local loop does the work. The softmax family takes two passes: maxOf finds the
 * largest element, then the exponentials are taken relative to it and summed. The functions in
 * `reference` use neither expKernel nor the AVX2 kernels, so they give an independent result to
 * compare with.
 */
#include "engine-support/kernels/TensorOps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "engine-support/kernels/ExpLogConstants.h"
#include "engine-support/kernels/InstructionSet.h"
#include "engine-support/kernels/KernelsAvx2.h"

namespace quorvane::ops {
namespace {

using namespace kernels::exp_log;

constexpr float kRoundingShift = 12582912.0f;  // 1.5 · 2^23: adding and subtracting it rounds to an integer

// e^x by range reduction to r in [-ln2/2, ln2/2] and a degree-6 polynomial; branch-free and without
// floor (an SSE4.1 instruction) so that loops over it vectorise on any x86-64 CPU (with
// -fno-trapping-math: CMakeLists.txt).
inline float expKernel(float x) {
  // Bounds n so that the exponent arithmetic below stays in range, even for infinite x. The
  // selections at the end test the original x, not this clamped value.
  float clamped = std::min(std::max(x, kExpLowest), kExpHighest);
  // Floats between 2^23 and 2^24 are 1 apart, so the addition itself rounds: x = 1 gives
  // 12582913.44, stored as 12582913, hence n = 1. The compiler must not reassociate this, or the
  // shift would cancel out.
  float n = (clamped * kLog2e + kRoundingShift) - kRoundingShift;
  // ln 2 is subtracted in two parts because a single rounded product would leave its error in r.
  float r = clamped - n * kLn2High - n * kLn2Low;
  float p = kExpPolynomial[0];
  for (int k = 1; k < kExpTerms; ++k) p = p * r + kExpPolynomial[k];
  float y = p * r * r + r + 1.0f;
  // 2^n as two factors, so that n = 128 (just below the float maximum) and n = -126 stay representable.
  const int32_t exponent = static_cast<int32_t>(n), half = exponent >> 1;
  // The shift rounds down, so odd exponents split unevenly but still add up: 127 gives 63 and 64,
  // -3 gives -2 and -1.
  float result = y * std::bit_cast<float>((half + 127) << 23) * std::bit_cast<float>((exponent - half + 127) << 23);
  result = x < kExpLowest ? 0.0f : result;
  result = x > kExpHighest ? std::numeric_limits<float>::infinity() : result;
  return x != x ? x : result;
}

// Σ e^(x[i] − shift) in double, writing the terms to out unless it is null.
double sumOfExp(const float* x, size_t count, float shift, float* out) {
  if (kernels::runsAvx2()) return kernels::avx2::sumOfExp(x, count, shift, out);
  double total = 0.0;  // a float sum over a vocabulary-sized row loses about 1e-5
  if (out) {
#pragma omp simd reduction(+ : total)
    // Each element is read before its slot is written, so out may be x itself.
    for (size_t i = 0; i < count; ++i) total += out[i] = expKernel(x[i] - shift);
  } else {
#pragma omp simd reduction(+ : total)
    for (size_t i = 0; i < count; ++i) total += expKernel(x[i] - shift);
  }
  return total;
}

float maxOf(std::span<const float> x) {
  if (kernels::runsAvx2()) return kernels::avx2::max(x.data(), x.size());
  float best = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : best)
  for (size_t i = 0; i < x.size(); ++i) best = std::max(best, x[i]);
  return best;
}

}  // namespace

void exp(std::span<const float> x, std::span<float> out) {
  if (kernels::runsAvx2()) return kernels::avx2::exp(x.data(), x.size(), out.data());
  const float* in = x.data();
  float* result = out.data();
#pragma omp simd
  for (size_t i = 0; i < x.size(); ++i) result[i] = expKernel(in[i]);
}

void log(std::span<const float> x, std::span<float> out) {
  if (kernels::runsAvx2()) return kernels::avx2::log(x.data(), x.size(), out.data());
  for (size_t i = 0; i < x.size(); ++i) out[i] = std::log(x[i]);
}

float sum(std::span<const float> x) {
  if (kernels::runsAvx2()) return kernels::avx2::sum(x.data(), x.size());
  // The reduction lets the additions be regrouped into lanes, so the last bits can differ from a
  // strict left-to-right sum.
  float total = 0.0f;
#pragma omp simd reduction(+ : total)
  for (size_t i = 0; i < x.size(); ++i) total += x[i];
  return total;
}

void softmax(std::span<const float> x, std::span<float> out) {
  // With the maximum subtracted, the largest term is e^0 = 1 and large inputs cannot overflow:
  // {1000, 1000} gives terms {1, 1}, total 2 and outputs of 0.5.
  const double total = sumOfExp(x.data(), x.size(), maxOf(x), out.data());
  const float inverse = static_cast<float>(1.0 / total);
  float* result = out.data();
#pragma omp simd
  for (size_t i = 0; i < x.size(); ++i) result[i] *= inverse;
}

float softmaxNumerators(std::span<float> x) {
  // Must be taken before the loop below starts overwriting x.
  const float shift = maxOf(x);
  if (kernels::runsAvx2()) return kernels::avx2::softmaxNumerators(x.data(), x.size(), shift);
  float total = 0.0f;
  float* values = x.data();
#pragma omp simd reduction(+ : total)
  for (size_t i = 0; i < x.size(); ++i) total += values[i] = expKernel(values[i] - shift);
  return total;
}

float logSumExp(std::span<const float> x) { return logSumExp(x, maxOf(x)); }

float logSumExp(std::span<const float> x, float largest) {
  // Without this exit, -inf minus -inf would turn the sum into NaN.
  if (x.empty() || largest == -std::numeric_limits<float>::infinity()) return -std::numeric_limits<float>::infinity();
  // Adding the shift back undoes the subtraction: {1000, 1000} gives 1000 + ln 2, about 1000.693.
  return largest + static_cast<float>(std::log(sumOfExp(x.data(), x.size(), largest, nullptr)));
}

void logSoftmax(std::span<const float> x, std::span<float> out) {
  // Finished before the first write, which is what lets out alias x.
  const float normaliser = logSumExp(x);
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] - normaliser;
}

void cumulativeSum(std::span<const float> x, std::span<float> out) {
  float running = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) out[i] = running += x[i];
}

size_t argmax(std::span<const float> x) {
  size_t best = 0;
  while (best < x.size() && std::isnan(x[best])) ++best;
  // A later NaN fails the comparison, and so does a tie: {NaN, 2, 5, 5} starts from index 1 and
  // ends at 2.
  for (size_t i = best + 1; i < x.size(); ++i)
    if (x[i] > x[best]) best = i;
  return best;
}

size_t topK(std::span<const float> x, size_t k, std::span<float> values, std::span<int32_t> indices) {
  const size_t taken = std::min(k, x.size());
  std::vector<int32_t> order(x.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices rather than values, leaving x untouched. The index tie-break makes the result
  // deterministic: {3, 7, 7} with k = 2 gives indices 1, 2.
  auto larger = [&](int32_t a, int32_t b) { return x[a] > x[b] || (x[a] == x[b] && a < b); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(taken), order.end(), larger);
  for (size_t i = 0; i < taken; ++i) {
    indices[i] = order[i];
    values[i] = x[order[i]];
  }
  return taken;
}

void gather(std::span<const float> x, std::span<const int32_t> indices, std::span<float> out) {
  // out must not overlap x, since an early write could change an element that a later index reads.
  for (size_t i = 0; i < indices.size(); ++i) out[i] = x[static_cast<size_t>(indices[i])];
}

namespace reference {

void exp(std::span<const float> x, std::span<float> out) {
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(std::exp(static_cast<double>(x[i])));
}

void softmax(std::span<const float> x, std::span<float> out) {
  double shift = -INFINITY, total = 0;
  for (float v : x) shift = std::max<double>(shift, v);
  for (float v : x) total += std::exp(v - shift);
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(std::exp(x[i] - shift) / total);
}

float logSumExp(std::span<const float> x) {
  double shift = -INFINITY, total = 0;
  for (float v : x) shift = std::max<double>(shift, v);
  if (shift == -INFINITY) return -std::numeric_limits<float>::infinity();
  for (float v : x) total += std::exp(v - shift);
  return static_cast<float>(shift + std::log(total));
}

void logSoftmax(std::span<const float> x, std::span<float> out) {
  // Inside this namespace the name finds reference::logSumExp, whose float result is widened here.
  const double normaliser = logSumExp(x);
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i] - normaliser);
}

}  // namespace reference
}  // namespace quorvane::ops
