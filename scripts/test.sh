#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the normal build, then the sanitizer build, then the
# thread sanitizer suites of the concurrent paths, then a short run of every fuzz harness on its corpus.
# Usage: scripts/test.sh [--quick]   (--quick skips the sanitizer builds and the fuzz run)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh
ctest --test-dir build --output-on-failure --no-label-summary -j "$jobs"
scripts/check-packages.sh build

if [[ "${1:-}" != "--quick" ]]; then
  scripts/setup.sh --sanitize
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure --no-label-summary -j "$jobs" -LE nosanitize
  scripts/tsan.sh -j "$jobs"
  scripts/fuzz.sh --smoke
fi
