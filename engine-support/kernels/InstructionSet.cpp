#include "engine-support/kernels/InstructionSet.h"

#include <cpuid.h>

#include <stdexcept>

namespace quorvane::kernels {

constinit std::atomic<uint8_t> detail::activeInstructionSet{detail::kNotChosen};

InstructionSet bestInstructionSet() {
  // The builtins read CPUID and, for AVX, check that the kernel saves the vector registers.
  static const InstructionSet best = [] {
    __builtin_cpu_init();  // the kernels may run from static constructors, before libgcc's own initialisation
    // Not every compiler's builtin knows F16C; its CPUID bit is read directly (AVX2 already implies the
    // kernel saves the registers it uses).
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
    return avx2 ? InstructionSet::avx2 : InstructionSet::baseline;
  }();
  return best;
}

void useInstructionSet(InstructionSet set) {
  if (set == InstructionSet::avx2 && bestInstructionSet() != InstructionSet::avx2)
    throw std::invalid_argument("This CPU lacks AVX2, FMA or F16C: the AVX2 kernels cannot run on it");
  detail::activeInstructionSet.store(static_cast<uint8_t>(set), std::memory_order_relaxed);
}

InstructionSet detail::chooseInstructionSet() {
  uint8_t expected = kNotChosen;
  // A test's choice made meanwhile stands.
  activeInstructionSet.compare_exchange_strong(expected, static_cast<uint8_t>(bestInstructionSet()),
                                               std::memory_order_relaxed);
  return static_cast<InstructionSet>(activeInstructionSet.load(std::memory_order_relaxed));
}

}  // namespace quorvane::kernels
