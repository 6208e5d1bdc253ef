#!/usr/bin/env python3
"""Prints the runtime's speed and memory ratios against the peers from one run_peers.sh run.

Usage: compare.py WORKDIR   (reads <size>-veltran.json, <size>-torch.json, <size>-ort.json, small-rss.json,
                             and e2e-report-*.txt when present)
"""

import glob
import json
import os
import re
import struct
import sys

MB = 1 << 20
SIZES = ("tiny", "base", "small")
PATHS = {"exact": 0, "fast": 1}  # the benchmarks' argument: cpuOnly, and the default fast compute units
GOALS = {  # (measure, path): most acceptable runtime time / ONNX Runtime time
    ("encoder", "exact"): 1.0, ("encoder", "fast"): 0.5, ("decoder_step", "fast"): 0.6,
}
REAL_TIME_FACTOR_GOAL = 0.015
STAGE_GOAL = 1.15  # a product stage's time per run / its microbenchmark's, at most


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


def weight_bytes(variant, element_bytes):
    """Bytes of the variant's weights (the prefill tables excepted) at element_bytes per value."""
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
                total += element_bytes * count
    return total


def verdict(ok):
    return "ok" if ok else "MISSES GOAL"


def compare_size(work, size):
    failures = 0
    ours = benchmark_seconds(load(os.path.join(work, f"{size}-veltran.json")))
    peers = {"ort": load(os.path.join(work, f"{size}-ort.json")), "torch": load(os.path.join(work, f"{size}-torch.json"))}
    print(f"== {size} (2 threads): runtime time / peer time, below 1 is faster")
    for measure, benchmark in (("encoder", "BM_AudioEncoder"), ("decoder_step", "BM_TextDecoderStep")):
        for path, argument in PATHS.items():
            mine = ours[f"{benchmark}/{argument}"][0]
            line = f"{measure:13s} {path:5s} runtime {mine * 1e3:9.3f} ms"
            for peer, times in peers.items():
                line += f"  {peer:5s} {times[measure] * 1e3:9.3f} ms ratio {mine / times[measure]:5.2f}"
            goal = GOALS.get((measure, path))
            if goal is not None:
                ok = mine / peers["ort"][measure] <= goal
                failures += not ok
                line += f"  (goal vs ort <= {goal}) {verdict(ok)}"
            print(line)
    mel = ours["BM_MelSpectrogram"][0]
    print(f"mel_stft            runtime {mel * 1e3:9.3f} ms  torch {peers['torch']['mel_stft'] * 1e3:9.3f} ms "
          f"ratio {mel / peers['torch']['mel_stft']:5.2f}")
    return failures, ours


def read_report(path):
    """(real-time factor, tokens, seconds per run of each stage) of one --report."""
    text = open(path).read()
    per_run = {m.group(1): float(m.group(2)) * 1e-3
               for m in re.finditer(r"^(\w[\w ]*?):\s+[\d.]+ ms /\s+\d+ runs \(\s*([\d.]+) ms/run\)", text, re.M)}
    factor = float(re.search(r"Real Time Factor:\s+([\d.]+)", text).group(1))
    tokens = int(re.search(r"Total Tokens:\s+(\d+)", text).group(1))
    return factor, tokens, per_run


def compare_end_to_end(work, tiny):
    """The product's stages, in its median run by real-time factor, against the tiny microbenchmarks of
    the same run."""
    paths = sorted(glob.glob(os.path.join(work, "e2e-report-*.txt")))
    if not paths:
        return 0
    # The factor has three decimals; the full loop's time orders equal ones.
    reports = sorted((read_report(path) for path in paths), key=lambda r: (r[0], r[2].get("Decoding Full Loop", 0)))
    factor, tokens, per_run = reports[len(reports) // 2]
    failures = factor > REAL_TIME_FACTOR_GOAL
    print(f"== end to end: veltran transcribe --report, tiny, 30 s of speech, {tokens} tokens, fast path, "
          f"median of {len(reports)} runs (real-time factors {', '.join(f'{r[0]:.4f}' for r in reports)})")
    print(f"real-time factor {factor:.4f} (goal <= {REAL_TIME_FACTOR_GOAL}) {verdict(factor <= REAL_TIME_FACTOR_GOAL)}")
    for stage, benchmark in (("Mels", "BM_MelSpectrogram"), ("Encoding", "BM_AudioEncoder/1"),
                             ("Decoding", "BM_TextDecoderStep/1")):
        ratio = per_run[stage] / tiny[benchmark][0]
        failures += ratio > STAGE_GOAL
        print(f"{stage:9s} {per_run[stage] * 1e3:9.3f} ms/run  microbenchmark {tiny[benchmark][0] * 1e3:9.3f} ms"
              f"  ratio {ratio:5.2f} (goal <= {STAGE_GOAL}) {verdict(ratio <= STAGE_GOAL)}")
    return failures


def main(work):
    failures = 0
    results = {}
    for size in SIZES:
        if os.path.exists(os.path.join(work, f"{size}-veltran.json")):
            size_failures, results[size] = compare_size(work, size)
            failures += size_failures
    if "tiny" in results:
        failures += compare_end_to_end(work, results["tiny"])
    rss_file = os.path.join(work, "small-rss.json")
    if os.path.exists(rss_file):
        rss = benchmark_seconds(load(rss_file))["BM_ResidentAfterLoad"][1]["rss_bytes"]
        budget = weight_bytes(os.path.join(work, "small", "variant"), 2) + 150 * MB
        failures += rss > budget
        print(f"== resident memory after loading small, fast path: {rss / MB:.0f} MB "
              f"(goal <= 16-bit weights + 150 MB = {budget / MB:.0f} MB) {verdict(rss <= budget)}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
