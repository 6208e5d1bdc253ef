/*
 * Remembers the last chosen count so that other threads can copy it into their own OpenMP setting.
 */
#include "engine-support/kernels/ComputeThreads.h"

#include <cblas.h>
#include <omp.h>

#include <atomic>

namespace quorvane {

namespace {
std::atomic<int> chosenCount{0};  // 0: never set
}

void setComputeThreads(int count) {
  chosenCount.store(count);
  openblas_set_num_threads(count);
  omp_set_num_threads(count);
}

void adoptComputeThreads() {
  // Zero is skipped because OpenMP requires a positive count.
  if (int count = chosenCount.load(); count > 0) omp_set_num_threads(count);
}

}  // namespace quorvane
