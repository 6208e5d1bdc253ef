#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang, build-fuzz/) and runs them.
# Usage: scripts/fuzz.sh [SECONDS_PER_HARNESS] [HARNESS...]
#   A campaign: each harness (all by default) fuzzes at nice 19 until it has used SECONDS_PER_HARNESS
#   seconds of CPU time (default 1200), growing its corpus in build-fuzz/fuzz-corpus/<harness>/ from the
#   committed seeds. Crashes, sanitizer reports, leaks, time-outs and memory blow-ups are written to
#   build-fuzz/fuzz-findings/<harness>/, the output to build-fuzz/fuzz-logs/<harness>.log.
# Usage: scripts/fuzz.sh --smoke
#   The CI check: every harness runs each committed input, then fuzzes a few seconds; any finding fails.
#   It works in build-fuzz/fuzz-smoke/, apart from the campaigns' folders.
# Exits 1 when any harness found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
seeds_root=$root/tests/fuzz/corpus

smoke=false
if [[ "${1:-}" == "--smoke" ]]; then smoke=true; shift; fi
budget=1200
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then budget=$1; shift; fi

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVELTRAN_FUZZ=ON
fi
# Campaigns of different harnesses may start together; one build at a time.
flock "$build/.build-lock" cmake --build "$build" --target fuzzers

harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  mapfile -t harnesses < <(cd "$seeds_root" && ls)
fi

# Memory beyond these is a finding: parsers must refuse sizes they cannot afford before allocating. An
# input running past the time-out is one too; slowness short of it is not (the clock is wall time, and a
# campaign at nice 19 on a busy machine waits a lot).
limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=30 -report_slow_units=30)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One thread each: the harnesses parse, and a campaign shares the machine.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

# CPU seconds (user + system) the process has used so far.
cpu_seconds() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<< "${stat##*) }"
  echo $(((fields[11] + fields[12]) / $(getconf CLK_TCK)))
}

# The flags of one harness, one per line: the limits, the statistics and findings settings, its dictionary.
harness_options() {
  local harness=$1 findings=$2
  printf '%s\n' "${limits[@]}" -print_final_stats=1 "-artifact_prefix=$findings/"
  [[ -f "$root/tests/fuzz/$harness.dict" ]] && echo "-dict=$root/tests/fuzz/$harness.dict"
  return 0
}

# Runs one harness until it has used `budget` CPU seconds (or stops on a finding); SIGINT makes libFuzzer
# print its final statistics and exit.
run_campaign() {
  local harness=$1 corpus=$2 findings=$3 log=$4
  local options
  mapfile -t options < <(harness_options "$harness" "$findings")
  nice -n 19 "$build/tests/fuzz/$harness" "${options[@]}" "$corpus" "$seeds_root/$harness" > "$log" 2>&1 &
  local pid=$! used=0
  while kill -0 "$pid" 2>/dev/null; do
    used=$(cpu_seconds "$pid") || break
    if ((used >= budget)); then
      kill -INT "$pid"
      break
    fi
    sleep 5
  done
  wait "$pid" || true
  echo "$used"
}

run_smoke() {
  local harness=$1 corpus=$2 findings=$3 log=$4
  local options
  mapfile -t options < <(harness_options "$harness" "$findings")
  "$build/tests/fuzz/$harness" "${options[@]}" -max_total_time=5 "$corpus" "$seeds_root/$harness" > "$log" 2>&1 ||
    true
}

failed=0
for harness in "${harnesses[@]}"; do
  work=$build
  if $smoke; then
    work=$build/fuzz-smoke
    rm -rf "$work/fuzz-corpus/$harness" "$work/fuzz-findings/$harness"
  fi
  corpus=$work/fuzz-corpus/$harness findings=$work/fuzz-findings/$harness log=$work/fuzz-logs/$harness.log
  mkdir -p "$corpus" "$findings" "$work/fuzz-logs"
  seeds=$(ls "$seeds_root/$harness" | wc -l)
  before=$(ls "$findings" | wc -l)
  if $smoke; then
    run_smoke "$harness" "$corpus" "$findings" "$log"
    used="smoke run"
  else
    used="cpu $(run_campaign "$harness" "$corpus" "$findings" "$log") s"
  fi
  found=$(($(ls "$findings" | wc -l) - before))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  printf '%s: %s, %s executions, corpus %s seeds -> %s files, peak rss %s MB, %s new findings\n' \
    "$harness" "$used" "${executions:-?}" "$seeds" "$(ls "$corpus" | wc -l)" "${peak:-?}" "$found"
  if ((found > 0)) || grep -qE 'ERROR: (libFuzzer|AddressSanitizer)|runtime error:' "$log"; then
    failed=1
    ls "$findings" | sed 's/^/  finding: /'
    grep -m3 -E 'ERROR:|runtime error:|SUMMARY:' "$log" | sed 's/^/  /'
  fi
done
exit "$failed"
