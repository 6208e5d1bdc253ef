#!/usr/bin/env bash
# Beam search against greedy decoding on the bundled demo model's held-out sentences (made once with
# tools/train/evalset.py), pinned to two cores with two threads: word error rates and decoding time per
# window. Usage: bench/beam_search.sh [WORKDIR] [SENTENCES_PER_VOICE] [-- extra transcribe options]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=${1:-/tmp/veltran-beam}
sentences=${2:-200}
shift $(( $# < 2 ? $# : 2 ))
build=${VELTRAN_BUILD_DIR:-$root/build}
cores=${VELTRAN_BENCH_CORES:-13,14}
mkdir -p "$work"

ninja -C "$build" veltran >/dev/null
model=$root/models/demo-en
[[ -f $model/tokenizer.json ]] || node "$root/tools/make-tokenizer-json.mjs" "$model/tokenizer.json" --english-only
eval=$work/eval-$sentences
[[ -f $eval/references.tsv ]] || nice -n 19 /usr/bin/python3 "$root/tools/train/evalset.py" --out "$eval" \
  --tokenizer "$model/tokenizer.json" --sentences "$sentences"

export OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2
taskset -c "$cores" /usr/bin/python3 "$here/beam_search.py" "$build/cli/veltran" "$model" "$eval" "$@"
