#!/usr/bin/env bash
# Does reduced precision cost words? Transcribes the bundled demo model's held-out sentences (new
# sentences in two training voices and one voice training never hears, made with espeak-ng by
# tools/train/evalset.py) with `veltran transcribe` on the exact path (twice: the temperature fallback
# samples at random), on the fast path, and with only the encoder or only the decoder fast, all in one
# run. Prints each run's word error rate, the share of recordings whose text differs from the exact
# run's, its processing time beside the exact run's, and what each stage really computed with on this
# CPU. Exits 1 when the fast WER is more than 0.5 points above the exact one.
#
#   bench/accuracy.sh [--held-out DIR] [--model DIR] [--sentences N] [--work DIR] [-- TRANSCRIBE_FLAGS...]
#
# Flags after -- go to every `veltran transcribe` run (for example `-- --beam-size 5`); they must leave
# the output format alone. Without --held-out, the set is made once in WORK/held-out (N sentences per
# voice, 200 unless told). VELTRAN_BUILD_DIR names the build folder (default build). For figures to
# compare, pin the run: taskset -c 13,14 bench/accuracy.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${VELTRAN_BUILD_DIR:-$root/build}
model=$root/models/demo-en
work=/tmp/veltran-accuracy
held_out=
sentences=200
extra=()
while (($#)); do
  case "$1" in
    --held-out) held_out=${2:?--held-out needs a folder}; shift ;;
    --model) model=${2:?--model needs a folder}; shift ;;
    --sentences) sentences=${2:?--sentences needs a count}; shift ;;
    --work) work=${2:?--work needs a folder}; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "accuracy.sh: unknown option $1 (see the header of $0)" >&2; exit 2 ;;
  esac
  shift
done
py=/usr/bin/python3  # Debian's, with python3-numpy
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-2}

[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target veltran >/dev/null
mkdir -p "$work"
if [[ -z $held_out ]]; then
  held_out=$work/held-out-$sentences
  if [[ ! -f $held_out/references.tsv ]]; then
    echo "== making $((3 * sentences)) held-out recordings in $held_out" >&2
    # Written aside and renamed, so that an interrupted run never leaves a set without all its files.
    rm -rf "$held_out.partial"
    "$py" "$root/tools/train/evalset.py" --out "$held_out.partial" --tokenizer "$model/tokenizer.json" \
      --sentences "$sentences"
    mv "$held_out.partial" "$held_out"
  fi
fi
"$py" "$here/accuracy.py" "$build/cli/veltran" "$model" "$held_out" "$work/runs" -- "${extra[@]}"
