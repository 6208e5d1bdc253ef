#pragma once
// Which instruction set the hand-written kernels run with. The kernels come in two builds: the x86-64
// baseline (plain loops, any x86-64 CPU) and AVX2 with FMA and F16C (files named *Avx2.cpp, compiled with
// those instructions). The process uses the AVX2 build when the CPU and operating system support all
// three, chosen once at first use; tests call useInstructionSet(InstructionSet::baseline) to run the
// portable kernels on any CPU. Thread-safe: switching is one atomic store, meant for tests, between calls.

#include <atomic>
#include <cstdint>

namespace quorvane::kernels {

enum class InstructionSet : uint8_t { baseline, avx2 };

// The best set this CPU runs: avx2 when it has AVX2, FMA and F16C and the kernel saves the AVX registers.
InstructionSet bestInstructionSet();

// Makes the kernels run with `set` from now on. Throws std::invalid_argument for avx2 on a CPU without it.
void useInstructionSet(InstructionSet set);

namespace detail {
inline constexpr uint8_t kNotChosen = 0xFF;
// kNotChosen until the first kernel call or useInstructionSet.
extern constinit std::atomic<uint8_t> activeInstructionSet;
InstructionSet chooseInstructionSet();
}  // namespace detail

// The set the kernels run with: one relaxed load and a predictable branch per kernel call.
inline InstructionSet activeInstructionSet() {
  const uint8_t set = detail::activeInstructionSet.load(std::memory_order_relaxed);
  return set == detail::kNotChosen ? detail::chooseInstructionSet() : static_cast<InstructionSet>(set);
}

inline bool runsAvx2() { return activeInstructionSet() == InstructionSet::avx2; }

}  // namespace quorvane::kernels
