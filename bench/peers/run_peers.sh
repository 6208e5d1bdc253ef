#!/usr/bin/env bash
# Compares the CPU model runtime with PyTorch (Debian python3-torch over OpenBLAS) and ONNX Runtime (npm
# onnxruntime-node) on generated tiny, base and small models, 2 threads each, measures the machine's
# memory bandwidth, times the product end to end (veltran transcribe --report of 30 s of espeak-ng
# speech, five runs a size after one that prepares the models), loads each model cold once, measures what
# a second process loading small adds to memory, and prints every ratio and goal (compare.py).
# Not part of CI: the peers are installed here on demand. A first run in a new folder (which generates
# the models too) took 13 minutes on a heavily loaded machine.
# Usage: bench/peers/run_peers.sh [WORKDIR]    (pin it: taskset -c 13,14 bench/peers/run_peers.sh)
# With VELTRAN_PEERS_WHOLE_FILE=1 it runs only tiny's product runs and prints the whole-file figure (no
# peers, no bandwidth probe): a quick loop for work on the process's own overhead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-/tmp/veltran-peers}
build=${VELTRAN_BUILD_DIR:-$root/build-bench}  # an existing build folder keeps its own settings
threads=2
runs=5
whole_file_only=${VELTRAN_PEERS_WHOLE_FILE:-}
mkdir -p "$work"

# Peers. libopenblas0-pthread makes Debian's BLAS alternative OpenBLAS, so PyTorch does not run on the
# reference BLAS; python3-onnx lists the operators of ONNX Runtime's optimised graphs.
missing=()
[[ -n $whole_file_only ]] || for pkg in python3-torch python3-onnx libopenblas0-pthread; do
  [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [[ -z $whole_file_only && ! -d $work/node/node_modules/onnxruntime-node ]]; then
  npm install --prefix "$work/node" --ignore-scripts --no-audit --no-fund --loglevel=error onnxruntime-node
fi

[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" ModelRuntimeBench MemoryBandwidthProbe veltran-generate-test-model veltran >/dev/null
[[ -f $work/tokenizer.json ]] || node "$root/tools/make-tokenizer-json.mjs" "$work/tokenizer.json"
if [[ ! -f $work/speech30.wav ]]; then
  sentence="The quick brown fox jumps over the lazy dog while the morning train leaves the station on time."
  espeak-ng -s 150 -w "$work/speech-long.wav" "$(for _ in 1 2 3 4 5 6; do printf '%s ' "$sentence"; done)"
  sox "$work/speech-long.wav" -r 16000 "$work/speech30.wav" trim 0 30
fi

export OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads
if [[ -z $whole_file_only ]]; then
  echo "== memory bandwidth" >&2
  "$build/bench/MemoryBandwidthProbe" --threads $threads > "$work/bandwidth.json"
fi

# One transcription of 30 s of speech, 100 tokens without fallbacks, on the default (fast) units; its
# --report goes to $2, and the wall time from process start to exit (seconds) is appended to it.
transcribe() {
  local variant=$1 report=$2 start=$EPOCHREALTIME
  "$build/cli/veltran" transcribe --model-path "$variant" "$work/speech30.wav" --report --sample-length 100 \
    --fallback-count 0 --logprob-threshold none --compression-ratio-threshold none --no-speech-threshold none \
    --first-token-logprob-threshold none 2> "$report" >/dev/null
  awk -v start="$start" -v end="$EPOCHREALTIME" 'BEGIN { printf "Wall Time: %.3f seconds\n", end - start }' >> "$report"
}

# Drops the folder's files from the page cache (only theirs: other work keeps its cache).
evict() {
  find "$1" -type f -print0 | xargs -0 /usr/bin/python3 -c '
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)'
}

rm -f "$work"/*-report-*.txt
sizes=(tiny base small)
[[ -z $whole_file_only ]] || sizes=(tiny)
for size in "${sizes[@]}"; do
  variant=$work/$size/variant
  [[ -d $variant ]] || "$build/tools/veltran-generate-test-model" "$variant" "$size" --seed 1 --tokenizer "$work/tokenizer.json"
  python3 -c "import json,sys; print(json.dumps(json.load(open(sys.argv[1]))['hyper_parameters']))" \
    "$variant/TextDecoder.mlmodelc/model.json" > "$work/$size/hyper.json"
  echo "== $size: product" >&2
  transcribe "$variant" "$work/$size-report-prepare.txt"  # writes the prepared weights on a first run
  evict "$variant"
  transcribe "$variant" "$work/$size-report-cold.txt"
  for run in $(seq $runs); do transcribe "$variant" "$work/$size-report-$run.txt"; done
  if [[ -n $whole_file_only ]]; then
    exec /usr/bin/python3 "$here/compare.py" --whole-file "$work"
  fi
  echo "== $size: runtime" >&2
  VELTRAN_BENCH_VARIANT=$variant "$build/bench/ModelRuntimeBench" --benchmark_format=json \
    --benchmark_repetitions=$runs --benchmark_filter='BM_(MelSpectrogram|AudioEncoder|TextDecoderStep|CrossAttentionProjection)' \
    > "$work/$size-veltran.json"
  echo "== $size: PyTorch" >&2
  /usr/bin/python3 "$here/torch_peer.py" "$variant" "$work/$size" --threads $threads > "$work/$size-torch.json"
  echo "== $size: ONNX Runtime" >&2
  NODE_PATH=$work/node/node_modules node "$here/ort_peer.mjs" "$work/$size" --threads $threads > "$work/$size-ort.json"
done

echo "== memory of two processes loading small" >&2
holder_log=$work/small-holder.txt
VELTRAN_BENCH_HOLD_SECONDS=60 VELTRAN_BENCH_VARIANT=$work/small/variant "$build/bench/ModelRuntimeBench" \
  --benchmark_format=json --benchmark_filter=BM_ResidentAfterLoad > "$work/small-rss-first.json" 2> "$holder_log" &
holder=$!
until grep -q "holding" "$holder_log" 2>/dev/null; do
  kill -0 $holder 2>/dev/null || { echo "run_peers.sh: the first loading process failed" >&2; cat "$holder_log" >&2; exit 1; }
  sleep 0.2
done
VELTRAN_BENCH_VARIANT=$work/small/variant "$build/bench/ModelRuntimeBench" --benchmark_format=json \
  --benchmark_filter=BM_ResidentAfterLoad > "$work/small-rss.json"
kill $holder 2>/dev/null || true
wait $holder 2>/dev/null || true

/usr/bin/python3 "$here/compare.py" "$work"
