#pragma once
// The constants of the exp and log approximations that both builds of the tensor operations
// (TensorOps.cpp and TensorOpsAvx2.cpp) evaluate, so that the two compute the same functions. Constants
// only: no code, which the AVX2 file must not share. Internal to the kernels.

namespace quorvane::kernels::exp_log {

constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f;  // ln 2 split in two so that n·ln2 is exact in the high part
constexpr float kLn2Low = -2.12194440e-4f;
constexpr float kExpLowest = -87.33654f;  // below this e^x is not a normal float
constexpr float kExpHighest = 88.72283f;

// e^r − 1 − r ≈ r² · p(r) on [-ln2/2, ln2/2]: p's coefficients, highest degree first. (Arrays, not
// initializer lists, so that loops over them call no library code.)
constexpr float kExpPolynomial[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                    4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
// ln(1 + m) ≈ m − m²/2 + m³ · p(m) for m in [√½ − 1, √2 − 1] (Cephes): p's coefficients, highest first.
constexpr float kLogPolynomial[] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                                    -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                                    2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
constexpr int kExpTerms = sizeof(kExpPolynomial) / sizeof(float);
constexpr int kLogTerms = sizeof(kLogPolynomial) / sizeof(float);

}  // namespace quorvane::kernels::exp_log
