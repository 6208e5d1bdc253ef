#!/usr/bin/env python3
"""Prints the runtime's speed and memory ratios against the peers, and every goal, from one run_peers.sh run.

Usage: compare.py [--whole-file] WORKDIR   (--whole-file: only tiny's whole-file figure; otherwise reads bandwidth.json, <size>-veltran.json, <size>-torch.json, <size>-ort.json,
                             <size>-report-*.txt, small-rss.json and the peers' ONNX graphs in <size>/)
"""

import collections
import glob
import json
import os
import re
import statistics
import struct
import sys

MB = 1 << 20
SIZES = ("tiny", "base", "small")
PATHS = {"exact": 0, "fast": 1}  # the benchmarks' argument: cpuOnly, and the default fast compute units
GOALS = {  # (measure, path): most acceptable runtime time / ONNX Runtime time, both at their minimum
    ("encoder", "exact"): 1.0, ("encoder", "fast"): 0.5, ("decoder_step", "fast"): 0.5,
}
FLOOR_GOAL = {"base": 1.5, "small": 1.5}  # product step time / (bytes per step / bandwidth)
LOAD_GOAL = {"tiny": 0.25, "base": 0.4, "small": 0.8}  # seconds, warm page cache
OVERHEAD_GOAL = 0.25  # of the whole file's wall time, tiny
ENCODER_POSITIONS = 1500
STEP_POSITIONS = 100  # the self-attention cache a benchmark step reads


def load(path):
    with open(path) as f:
        return json.load(f)


def verdict(ok):
    return "ok" if ok else "MISSES GOAL"


def benchmark_seconds(report):
    """name -> (min, median) real seconds over the repetitions, and the last repetition's fields."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times, fields = collections.defaultdict(list), {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"{b['name']}: {b.get('error_message')}")
        if b.get("run_type") == "aggregate":
            continue
        name = "/".join(p for p in b["run_name"].split("/") if ":" not in p and p != "real_time")
        times[name].append(b["real_time"] * scale[b["time_unit"]])
        fields[name] = b
    return {name: (min(t), statistics.median(t), fields[name]) for name, t in times.items()}


def decoder_step_bytes(hyper):
    """Bytes one fast decoder step reads as the step stands: its 8-bit rows (the layers and the 51 865-row
    token table) with a float scale and bias a row, the 16-bit cross-attention keys and values of the
    window, and the 16-bit self-attention cache at the benchmark's position."""
    d, layers, vocabulary = hyper["n_text_state"], hyper["n_text_layer"], hyper["n_vocab"]
    layer_rows = 3 * d + d + d + d + 4 * d + d  # qkv, out, cross query, cross out, fc1, fc2
    layer_weights = 14 * d * d
    rows = vocabulary + layers * layer_rows
    weights = vocabulary * d + layers * layer_weights + 4 * rows + 4 * layers * layer_rows
    cross = layers * ENCODER_POSITIONS * 2 * d * 2
    cache = layers * 2 * d * STEP_POSITIONS * 2
    return weights + cross + cache


def weight_bytes(variant):
    """Bytes of the variant's stored weights (the prefill tables excepted)."""
    total = 0
    for model in os.listdir(variant):
        weights = os.path.join(variant, model, "weights.safetensors")
        if not os.path.exists(weights):
            continue
        with open(weights, "rb") as f:
            (length,) = struct.unpack("<Q", f.read(8))
            header = json.loads(f.read(length))
        total += sum(e["data_offsets"][1] - e["data_offsets"][0] for n, e in header.items()
                     if n != "__metadata__" and "prefill" not in n)
    return total


def fused_operators(folder, graph):
    """ONNX Runtime's fused operators in its optimised graph (its own domain's), and the native LayerNormalization
    of the export: {operator: count}."""
    try:
        import onnx
    except ImportError:
        return None
    def counts(name):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            return collections.Counter()
        model = onnx.load(path, load_external_data=False)
        return collections.Counter((n.domain + "." if n.domain else "") + n.op_type for n in model.graph.node)
    optimised = counts(f"{graph}.optimized.onnx")
    return {op: n for op, n in optimised.items() if op.startswith("com.microsoft") or op == "LayerNormalization"}


def read_report(path):
    """The fields of one --report: seconds per run of each stage, load times, tokens, wall time."""
    text = open(path).read()
    report = {m.group(1): float(m.group(2)) * 1e-3
              for m in re.finditer(r"^(\w[\w ]*?):\s+[\d.]+ ms /\s+\d+ runs \(\s*([\d.]+) ms/run\)", text, re.M)}
    report.update({f"total {m.group(1)}": float(m.group(2)) * 1e-3
                   for m in re.finditer(r"^(\w[\w ]*?):\s+([\d.]+) ms /\s+\d+ runs", text, re.M)})
    for key, pattern in (("load", r"Model Load Time:\s+([\d.]+)"), ("wall", r"Wall Time:\s+([\d.]+)"),
                         ("load encoder", r"^- Encoder:\s+([\d.]+)"), ("load decoder", r"^- Decoder:\s+([\d.]+)"),
                         ("load tokenizer", r"^- Tokenizer:\s+([\d.]+)"), ("tokens", r"Total Tokens:\s+(\d+)")):
        found = re.search(pattern, text, re.M)
        report[key] = float(found.group(1)) if found else None
    return report


def min_median(values):
    return min(values), statistics.median(values)


def compare_size(work, size, bandwidth):
    failures = 0
    ours = benchmark_seconds(load(os.path.join(work, f"{size}-veltran.json")))
    peers = {"ort": load(os.path.join(work, f"{size}-ort.json")), "torch": load(os.path.join(work, f"{size}-torch.json"))}
    print(f"== {size} (2 threads): runtime time / peer time at the minimum of {peers['ort']['encoder']['runs']}+ runs "
          f"(median ratio in brackets), below 1 is faster")
    for measure, benchmark in (("encoder", "BM_AudioEncoder"), ("decoder_step", "BM_TextDecoderStep")):
        for path, argument in PATHS.items():
            least, middle, _ = ours[f"{benchmark}/{argument}"]
            line = f"{measure:13s} {path:5s} runtime {least * 1e3:8.2f} ms ({middle * 1e3:8.2f})"
            for peer, times in peers.items():
                line += (f"  {peer:5s} {times[measure]['min'] * 1e3:8.2f} ms ({times[measure]['median'] * 1e3:8.2f}) "
                         f"ratio {least / times[measure]['min']:4.2f} ({middle / times[measure]['median']:4.2f})")
            goal = GOALS.get((measure, path))
            if goal is not None:
                ok = least / peers["ort"][measure]["min"] <= goal
                failures += not ok
                line += f"  goal vs ort <= {goal} {verdict(ok)}"
            print(line)
    mel, mel_median, _ = ours["BM_MelSpectrogram"]
    torch_mel = peers["torch"]["mel_stft"]
    print(f"mel_stft            runtime {mel * 1e3:8.2f} ms ({mel_median * 1e3:8.2f})  torch {torch_mel['min'] * 1e3:8.2f} ms "
          f"ratio {mel / torch_mel['min']:4.2f}")
    print(f"peers: PyTorch {peers['torch']['encoder']['configuration']} encoder, "
          f"{peers['torch']['decoder_step']['configuration']} decoder step; ONNX opset {peers['torch']['onnx_opset']}; "
          f"{peers['ort']['encoder']['configuration']}")
    for graph in ("encoder", "decoder_step"):
        fused = fused_operators(os.path.join(work, size), graph)
        if fused is not None:
            print(f"ONNX Runtime's {graph} graph, fused operators and LayerNormalization: "
                  + ", ".join(f"{op} x{n}" for op, n in sorted(fused.items())))

    reports = [read_report(p) for p in sorted(glob.glob(os.path.join(work, f"{size}-report-[0-9]*.txt")))]
    if not reports:
        return failures, ours
    step_least, step_middle = min_median([r["Decoding"] for r in reports])
    hyper = load(os.path.join(work, size, "hyper.json"))
    step_bytes = decoder_step_bytes(hyper)
    floor = step_bytes / bandwidth
    ratio = step_least / floor
    line = (f"decoder step through the product (--report Decoding per token, {len(reports)} runs): "
            f"{step_least * 1e3:.2f} ms ({step_middle * 1e3:.2f}); {step_bytes / 1e6:.1f} MB a step, floor at "
            f"{bandwidth / 1e9:.1f} GB/s {floor * 1e3:.2f} ms, step / floor {ratio:.2f} ({step_middle / floor:.2f})")
    if size in FLOOR_GOAL:
        ok = ratio <= FLOOR_GOAL[size]
        failures += not ok
        line += f"  goal <= {FLOOR_GOAL[size]} {verdict(ok)}"
    print(line)
    projection = ours.get("BM_CrossAttentionProjection/1")
    if projection:
        least, middle, fields = projection
        encoder_least, _, encoder = ours["BM_AudioEncoder/1"]
        print(f"cross-attention projection, once a window after encoding (in --report's Encoding, not in its "
              f"Decoding): {least * 1e3:.1f} ms ({middle * 1e3:.1f}), {fields['flops_per_run'] / least / 1e9:.0f} "
              f"GFLOP/s (the fast encoder: {encoder['flops_per_run'] / encoder_least / 1e9:.0f}); "
              f"{least / reports[0]['tokens'] * 1e3:.2f} ms per token of this file")
    loads = [r["load"] for r in reports]
    least, middle = min_median(loads)
    cold = read_report(os.path.join(work, f"{size}-report-cold.txt"))
    ok = least <= LOAD_GOAL[size]
    failures += not ok
    parts = ", ".join(f"{part} {statistics.median(r[f'load {part}'] for r in reports):.2f}"
                      for part in ("encoder", "decoder", "tokenizer"))
    print(f"model load time, warm: {least:.2f} s ({middle:.2f}; median {parts}), goal <= {LOAD_GOAL[size]} s "
          f"{verdict(ok)}; cold (the folder's pages dropped): {cold['load']:.2f} s")
    if size == "tiny":
        failures += whole_file(reports)
    return failures, ours


def whole_file(reports):
    """The whole-file figures of tiny: wall time from process start to exit, and the share of it that is
    neither encoding nor decoding, in the fastest run."""
    best = min(reports, key=lambda r: r["wall"])
    inference = best["total Encoding"] + best["total Decoding"]
    overhead = 1 - inference / best["wall"]
    ok = overhead <= OVERHEAD_GOAL
    print(f"whole file, tiny, 30 s, {best['tokens']:.0f} tokens, process start to exit (min of {len(reports)}): "
          f"wall {best['wall']:.3f} s, encoding + decoding {inference:.3f} s, wall / (encoding + decoding) "
          f"{best['wall'] / inference:.2f}, overhead {overhead:.0%} (goal <= {OVERHEAD_GOAL:.0%}) {verdict(ok)}")
    return not ok


def main(work):
    bandwidth_report = load(os.path.join(work, "bandwidth.json"))
    bandwidth = bandwidth_report["best_bytes_per_second"]
    print(f"== memory read bandwidth, {bandwidth_report['threads']} threads over "
          f"{bandwidth_report['buffer_bytes'] / MB:.0f} MB: best {bandwidth / 1e9:.1f} GB/s, "
          f"median {bandwidth_report['median_bytes_per_second'] / 1e9:.1f} GB/s of {bandwidth_report['passes']} passes")
    failures = 0
    for size in SIZES:
        if os.path.exists(os.path.join(work, f"{size}-veltran.json")):
            failures += compare_size(work, size, bandwidth)[0]
    rss_file = os.path.join(work, "small-rss.json")
    if os.path.exists(rss_file):
        fields = benchmark_seconds(load(rss_file))["BM_ResidentAfterLoad"][2]
        weights = weight_bytes(os.path.join(work, "small", "variant"))
        ok = fields["private_bytes"] < weights
        failures += not ok
        print(f"== small loaded by a second process while the first holds it: resident {fields['rss_bytes'] / MB:.0f} MB, "
              f"of it its own (not shared) {fields['private_bytes'] / MB:.0f} MB (goal < one model's weights, "
              f"{weights / MB:.0f} MB) {verdict(ok)}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--whole-file":
        sys.exit(whole_file([read_report(p) for p in sorted(glob.glob(os.path.join(sys.argv[2], "tiny-report-[0-9]*.txt")))]))
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
