#pragma once
// Plain vector kernels over float samples for the audio code: reductions the compiler vectorises
// (OpenMP simd reductions), with no allocation. Empty inputs give 0.

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace veltran::vectormath {

inline float maxMagnitude(const float* x, size_t n) {
  float peak = 0;
#pragma omp simd reduction(max : peak)
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

inline float minMagnitude(const float* x, size_t n) {
  if (n == 0) return 0;
  float least = std::fabs(x[0]);
#pragma omp simd reduction(min : least)
  for (size_t i = 0; i < n; ++i) least = std::min(least, std::fabs(x[i]));
  return least;
}

inline float rootMeanSquare(const float* x, size_t n) {
  if (n == 0) return 0;
  double sum = 0;
#pragma omp simd reduction(+ : sum)
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
  return float(std::sqrt(sum / double(n)));
}

// y[i] += x[i]
inline void addInto(float* y, const float* x, size_t n) {
#pragma omp simd
  for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

// x[i] *= factor
inline void scale(float* x, float factor, size_t n) {
#pragma omp simd
  for (size_t i = 0; i < n; ++i) x[i] *= factor;
}

}  // namespace veltran::vectormath
