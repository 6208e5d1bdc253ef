#!/usr/bin/env python3
"""Prints the runtime's speed and memory ratios against the peers from one run_peers.sh run.

Usage: compare.py WORKDIR   (reads <size>-veltran.json, <size>-torch.json, <size>-ort.json, tiny-rss.json)
"""

import json
import os
import struct
import sys

MB = 1 << 20
TARGETS = {  # (peer, measure): least acceptable peer time / runtime time
    ("ort", "encoder"): 1.0, ("torch", "encoder"): 2.5,
    ("ort", "decoder_step"): 1.5, ("torch", "decoder_step"): 3.0,
    ("torch", "mel_stft"): 1.0,
}


def load(path):
    with open(path) as f:
        return json.load(f)


def benchmark_seconds(report):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    results = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"{b['name']}: {b.get('error_message')}")
        name = "/".join(p for p in b["name"].split("/") if ":" not in p and p != "real_time")  # run options
        results[name] = (b["real_time"] * scale[b["time_unit"]], b)
    return results


def fp32_weight_bytes(variant):
    total = 0
    for model in os.listdir(variant):
        weights = os.path.join(variant, model, "weights.safetensors")
        if not os.path.exists(weights):
            continue
        with open(weights, "rb") as f:
            (length,) = struct.unpack("<Q", f.read(8))
            header = json.loads(f.read(length))
        for name, entry in header.items():
            if name != "__metadata__" and "prefill" not in name:
                count = 1
                for dimension in entry["shape"]:
                    count *= dimension
                total += 4 * count
    return total


def main(work):
    failures = 0
    for size in ("tiny", "base"):
        ours = benchmark_seconds(load(os.path.join(work, f"{size}-veltran.json")))
        peers = {"torch": load(os.path.join(work, f"{size}-torch.json")), "ort": load(os.path.join(work, f"{size}-ort.json"))}
        mine = {"encoder": ours["BM_AudioEncoder"][0], "decoder_step": ours["BM_TextDecoderStep"][0],
                "mel_stft": ours["BM_MelSpectrogram"][0]}
        print(f"== {size} (2 threads)")
        for (peer, measure), target in TARGETS.items():
            ratio = peers[peer][measure] / mine[measure]
            verdict = "ok" if ratio >= target else "BELOW TARGET"
            failures += ratio < target
            print(f"{measure:13s} runtime {mine[measure] * 1e3:9.3f} ms  {peer:5s} {peers[peer][measure] * 1e3:9.3f} ms"
                  f"  ratio {ratio:5.2f} (target >= {target}) {verdict}")
        d = load(os.path.join(work, size, "hyper.json"))["n_audio_state"]
        encoder = ours["BM_AudioEncoder"][1]["flops_per_run"] / ours["BM_AudioEncoder"][0]
        sgemm = ours[f"BM_Sgemm/{d}"][1]["flops_per_run"] / ours[f"BM_Sgemm/{d}"][0]
        print(f"encoder reaches {encoder / 1e9:.1f} GFLOP/s = {encoder / sgemm:.0%} of sgemm "
              f"({sgemm / 1e9:.1f} GFLOP/s at [1500 x {d}] x [{d} x {4 * d}])")

    rss = benchmark_seconds(load(os.path.join(work, "tiny-rss.json")))["BM_ResidentAfterLoad"][1]["rss_bytes"]
    budget = fp32_weight_bytes(os.path.join(work, "tiny", "variant")) + 150 * MB
    verdict = "ok" if rss <= budget else "OVER BUDGET"
    failures += rss > budget
    print(f"== resident memory after loading tiny: {rss / MB:.0f} MB (budget {budget / MB:.0f} MB) {verdict}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
