#!/usr/bin/env bash
# Builds the thread sanitizer suites (build-tsan/, label tsan: the engine's concurrent paths and the
# app's serial worker) and runs them.
# Usage: scripts/tsan.sh [CTEST_ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ ! -f build-tsan/build.ninja ]]; then
  cmake -S . -B build-tsan -G Ninja -DVELTRAN_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
fi
cmake --build build-tsan --target tsan-tests

# OpenMP (libgomp) is not instrumented and hands work between its threads in ways the sanitizer cannot
# see, so every OpenMP region runs on one thread; OpenBLAS gets two, because the runtime's own thread
# team follows OpenBLAS's thread count and must run its jobs on more than one thread here. Every
# suppression is explained in the file.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=2
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$root/tests/support/tsan-suppressions.txt"
ctest --test-dir build-tsan -L tsan --output-on-failure "$@"
