#pragma once
// Element-wise and reduction operations over float spans: the tensor operations the samplers and the
// model kernels use (softmax, log-softmax, log-sum-exp, top-k, cumulative sum, index of the maximum,
// logarithm, gather). The fast paths evaluate polynomial exp and log approximations eight lanes at a time
// in AVX2 where the CPU has it, else in plain loops the compiler vectorises (InstructionSet.h); namespace
// `reference` holds plain double-precision loops that tests check the fast paths against.
// Stateless; safe to call from any thread. Output spans may alias their input where noted.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::ops {

// out[i] = e^x[i], within 2 ulp for normal results; 0 below -87.3, +inf above 88.7. May alias.
void exp(std::span<const float> x, std::span<float> out);
// out[i] = ln x[i], within 2 ulp (absolute 1e-7 near x = 1); −inf for 0, NaN below 0. May alias.
void log(std::span<const float> x, std::span<float> out);
// out = e^(x - max) / Σ e^(x - max). An all -inf input gives NaNs, as the formula does. May alias.
void softmax(std::span<const float> x, std::span<float> out);
// x[i] ← e^(x[i] − max x); returns Σ x[i] (a float sum: for rows of a few thousand). The softmax before
// its division, for callers that fold 1/Σ into a later product.
float softmaxNumerators(std::span<float> x);
// out = x - logSumExp(x). May alias.
void logSoftmax(std::span<const float> x, std::span<float> out);
// ln Σ e^x[i]; -inf for an empty or all -inf input.
float logSumExp(std::span<const float> x);
// The same for a caller that knows the largest element already (one pass fewer). Requires: largest is
// max x.
float logSumExp(std::span<const float> x, float largest);
float sum(std::span<const float> x);
// out[i] = x[0] + … + x[i]. May alias.
void cumulativeSum(std::span<const float> x, std::span<float> out);
// Index of the largest element, the first one on ties; NaNs are skipped. Requires: x not all NaN, not empty.
size_t argmax(std::span<const float> x);
// The k largest elements, largest first (ties: lower index first). Requires: values and indices hold
// min(k, x.size()) elements. Returns how many were written.
size_t topK(std::span<const float> x, size_t k, std::span<float> values, std::span<int32_t> indices);
// out[i] = x[indices[i]]. Requires: every index within x.
void gather(std::span<const float> x, std::span<const int32_t> indices, std::span<float> out);

namespace reference {
void exp(std::span<const float> x, std::span<float> out);
void softmax(std::span<const float> x, std::span<float> out);
void logSoftmax(std::span<const float> x, std::span<float> out);
float logSumExp(std::span<const float> x);
}  // namespace reference

}  // namespace quorvane::ops
