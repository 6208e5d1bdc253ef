#pragma once
// How many threads the numeric work of a transcription uses: OpenBLAS's pool, which is process-wide and
// which the runtime's thread team follows, and the OpenMP loops (oneDNN's products among them), whose
// thread count each thread keeps for itself. Without a call the environment decides
// (OPENBLAS_NUM_THREADS, OMP_NUM_THREADS; else one per core). Safe from any thread.

namespace quorvane {

// Sets the count for the whole process: OpenBLAS's pool, the calling thread's OpenMP loops, and those of
// every thread that calls adoptComputeThreads() afterwards. Requires: count >= 1.
void setComputeThreads(int count);

// Gives the calling thread's OpenMP loops the count set last by setComputeThreads; nothing when it was
// never called. For threads that run engine work on a caller's behalf.
void adoptComputeThreads();

}  // namespace quorvane
