#!/usr/bin/env bash
# Compares the CPU model runtime with PyTorch eager (Debian python3-torch over OpenBLAS) and ONNX Runtime
# (npm onnxruntime-node) on generated tiny and base models, 2 threads each, and prints the ratios.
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
ninja -C "$build" ModelRuntimeBench veltran-generate-test-model >/dev/null

export OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads
for size in tiny base; do
  variant=$work/$size/variant
  [[ -d $variant ]] || "$build/tools/veltran-generate-test-model" "$variant" "$size" --seed 1
  python3 -c "import json,sys; print(json.dumps(json.load(open(sys.argv[1]))['hyper_parameters']))" \
    "$variant/TextDecoder.mlmodelc/model.json" > "$work/$size/hyper.json"
  echo "== $size: runtime" >&2
  VELTRAN_BENCH_VARIANT=$variant "$build/bench/ModelRuntimeBench" --benchmark_format=json \
    --benchmark_filter='BM_(MelSpectrogram|AudioEncoder|TextDecoderStep|Sgemm)' > "$work/$size-veltran.json"
  if [[ $size == tiny ]]; then
    VELTRAN_BENCH_VARIANT=$variant "$build/bench/ModelRuntimeBench" --benchmark_format=json \
      --benchmark_filter=BM_ResidentAfterLoad > "$work/tiny-rss.json"
  fi
  echo "== $size: PyTorch" >&2
  /usr/bin/python3 "$here/torch_peer.py" "$variant" "$work/$size" --threads $threads > "$work/$size-torch.json"
  echo "== $size: ONNX Runtime" >&2
  NODE_PATH=$work/node/node_modules node "$here/ort_peer.mjs" "$work/$size" --threads $threads > "$work/$size-ort.json"
done
/usr/bin/python3 "$here/compare.py" "$work"
