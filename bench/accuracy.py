"""Transcribes the held-out recordings once per precision with `veltran transcribe` and compares the runs:
each run's word error rate (overall and per voice), the share of recordings whose text differs from the
exact run's, the processing time beside the exact run's, and the arithmetic each stage really used on
this CPU (the engine's own log line). The precisions take turns over chunks of the recordings, so that a
machine whose speed drifts during the run slows them alike. Exits 1 when the fast run's WER is more than
the allowed points above the exact run's.

Usage: accuracy.py VELTRAN MODEL HELD_OUT WORK [--allowed-points 0.5] [-- EXTRA_TRANSCRIBE_FLAGS...]
"""
import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "train"))
import text  # noqa: E402

# Each run's --precision. The exact path runs twice: a window that falls back to a higher temperature
# samples at random, so the second run shows how often that alone changes a text. The last two put one
# stage on the fast path alone, so that a loss can be traced.
RUNS = [("exact", "exact"), ("exact, again", "exact"), ("fast", "fast"),
        ("encoder fast only", "exact,encoder=fast"), ("decoder fast only", "exact,decoder=fast")]
FAST = 2  # the run the goal is about
CHUNK = 50  # recordings a process transcribes before the next precision's turn
ARITHMETIC = re.compile(r"The (audio encoder|text decoder) computes with (.*) \((exact|fast) precision\)")


def transcribe(veltran, model, recordings, out, precision, extra):
    """Runs one precision over some recordings; answers {stage: arithmetic} and the summed processing
    seconds."""
    summary = os.path.join(out, "summary.jsonl")
    os.makedirs(out, exist_ok=True)
    if os.path.exists(summary):
        os.remove(summary)
    run = subprocess.run([veltran, "--log-level", "info", "transcribe", "--model-path", model, "--precision", precision,
                          "--format", "txt", "--output-dir", out, "--summary", summary] + extra + recordings,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit(f"veltran transcribe --precision {precision} failed:\n{run.stderr[-2000:]}")
    stages = {m.group(1): m.group(2) for m in ARITHMETIC.finditer(run.stderr)}
    with open(summary) as f:
        seconds = sum(json.loads(line)["processingSeconds"] for line in f if line.strip())
    return stages, seconds


def score(rows, out):
    """Answers ({voice: (errors, words)}, {recording: text})."""
    totals, texts = {}, {}
    for name, voice, sentence in rows:
        with open(os.path.join(out, os.path.splitext(name)[0] + ".txt")) as f:
            texts[name] = f.read().strip()
        reference = text.normalise(sentence)
        errors, words = totals.get(voice, (0, 0))
        totals[voice] = (errors + text.word_errors(reference, text.normalise(texts[name])), words + len(reference))
    return totals, texts


def rate(totals):
    return sum(e for e, _ in totals.values()) / max(1, sum(w for _, w in totals.values()))


def main():
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser()
    for name in ("veltran", "model", "held_out", "work"):
        parser.add_argument(name)
    parser.add_argument("--allowed-points", type=float, default=0.5)
    args = parser.parse_args(argv)
    with open(os.path.join(args.held_out, "references.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    recordings = [os.path.join(args.held_out, name) for name, _, _ in rows]
    voices = list(dict.fromkeys(voice for _, voice, _ in rows))

    outs = [os.path.join(args.work, re.sub(r"[^a-z]+", "-", label)) for label, _ in RUNS]
    stages, seconds = [{} for _ in RUNS], [0.0 for _ in RUNS]
    for first in range(0, len(recordings), CHUNK):
        print(f"== recordings {first + 1} to {min(first + CHUNK, len(recordings))} of {len(recordings)}",
              file=sys.stderr, flush=True)
        for i, (_, precision) in enumerate(RUNS):
            ran, took = transcribe(args.veltran, args.model, recordings[first:first + CHUNK], outs[i], precision, extra)
            stages[i].update(ran)
            seconds[i] += took
    results = [(label, precision, stages[i], seconds[i], *score(rows, outs[i]))
               for i, (label, precision) in enumerate(RUNS)]

    exact_texts, exact_seconds = results[0][5], results[0][3]
    print(f"{len(rows)} held-out recordings ({', '.join(voices)}), model {args.model}"
          + (f", extra flags: {' '.join(extra)}" if extra else ""))
    print(f"{'run':<19} {'WER':>6}  {'per voice':<21} {'differs':>8} {'time':>6}  arithmetic (encoder; decoder)")
    for label, precision, stages, seconds, totals, texts in results:
        per_voice = " ".join(f"{totals[v][0] / max(1, totals[v][1]):.3f}" for v in voices)
        differs = sum(texts[name] != exact_texts[name] for name in texts) / len(texts)
        arithmetic = f"{stages.get('audio encoder', '?')}; {stages.get('text decoder', '?')}"
        print(f"{label:<19} {rate(totals):6.3f}  {per_voice:<21} {differs:8.1%} {seconds / exact_seconds:6.2f}  "
              f"{arithmetic}")
    print("time: processing seconds over the exact run's; differs: recordings whose text is not the exact run's")
    print("(a window whose first decoding fails the quality checks is decoded again by sampling at a higher")
    print(" temperature, at random: the second exact run shows how much of 'differs' that alone explains)")

    exact_rate, fast_rate = rate(results[0][4]), rate(results[FAST][4])
    gap = 100 * (fast_rate - exact_rate)
    met = gap <= args.allowed_points + 1e-9
    print(f"goal fast WER <= exact WER + {args.allowed_points} points: {'met' if met else 'MISSED'} "
          f"({gap:+.2f} points)")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
