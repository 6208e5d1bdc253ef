#!/usr/bin/env bash
# Compares the CPU model runtime with PyTorch eager (Debian python3-torch over OpenBLAS) and ONNX Runtime
# (npm onnxruntime-node) on generated tiny, base and small models, 2 threads each, times the product
# end to end (veltran transcribe --report of 30 s of espeak-ng speech on tiny), and prints every ratio.
# Not part of CI: the peers are installed here on demand. Usage: bench/peers/run_peers.sh [WORKDIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-/tmp/veltran-peers}
build=${VELTRAN_BUILD_DIR:-$root/build-bench}  # an existing build folder keeps its own settings
threads=2
mkdir -p "$work"

# Peers. libopenblas0-pthread makes Debian's BLAS alternative OpenBLAS, so PyTorch does not run on the
# reference BLAS.
missing=()
for pkg in python3-torch libopenblas0-pthread; do
  [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [[ ! -d $work/node/node_modules/onnxruntime-node ]]; then
  npm install --prefix "$work/node" --ignore-scripts --no-audit --no-fund --loglevel=error onnxruntime-node
fi

[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" ModelRuntimeBench veltran-generate-test-model veltran >/dev/null

export OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads
for size in tiny base small; do
  variant=$work/$size/variant
  [[ -d $variant ]] || "$build/tools/veltran-generate-test-model" "$variant" "$size" --seed 1
  python3 -c "import json,sys; print(json.dumps(json.load(open(sys.argv[1]))['hyper_parameters']))" \
    "$variant/TextDecoder.mlmodelc/model.json" > "$work/$size/hyper.json"
  echo "== $size: runtime" >&2
  VELTRAN_BENCH_VARIANT=$variant "$build/bench/ModelRuntimeBench" --benchmark_format=json \
    --benchmark_filter='BM_(MelSpectrogram|AudioEncoder|TextDecoderStep)' > "$work/$size-veltran.json"
  if [[ $size == small ]]; then
    VELTRAN_BENCH_VARIANT=$variant "$build/bench/ModelRuntimeBench" --benchmark_format=json \
      --benchmark_filter=BM_ResidentAfterLoad > "$work/small-rss.json"
  fi
  echo "== $size: PyTorch" >&2
  /usr/bin/python3 "$here/torch_peer.py" "$variant" "$work/$size" --threads $threads > "$work/$size-torch.json"
  echo "== $size: ONNX Runtime" >&2
  NODE_PATH=$work/node/node_modules node "$here/ort_peer.mjs" "$work/$size" --threads $threads > "$work/$size-ort.json"
done
# End to end: 30 s of speech, about 100 tokens decoded without fallbacks, on the default (fast) units.
echo "== end to end" >&2
[[ -d $work/e2e-tiny ]] || "$build/cli/veltran" make-test-model "$work/e2e-tiny" --size tiny --seed 1 >/dev/null
if [[ ! -f $work/speech30.wav ]]; then
  sentence="The quick brown fox jumps over the lazy dog while the morning train leaves the station on time."
  espeak-ng -s 150 -w "$work/speech-long.wav" "$(for _ in 1 2 3 4 5 6; do printf '%s ' "$sentence"; done)"
  sox "$work/speech-long.wav" -r 16000 "$work/speech30.wav" trim 0 30
fi
# Three runs: one is a single sample of a few hundred milliseconds, which a moment of steal time on a
# shared machine can double; compare.py takes the median.
rm -f "$work"/e2e-report*.txt
for run in 1 2 3; do
  "$build/cli/veltran" transcribe --model-path "$work/e2e-tiny" "$work/speech30.wav" --report --sample-length 100 \
    --fallback-count 0 --logprob-threshold none --compression-ratio-threshold none --no-speech-threshold none \
    --first-token-logprob-threshold none 2> "$work/e2e-report-$run.txt" >/dev/null
done
/usr/bin/python3 "$here/compare.py" "$work"
