#!/usr/bin/env python3
"""Times the Python package against the veltran tool on the product path, in one run.

1. One process each that loads the generated tiny model, transcribes 30 s of espeak-ng speech with the
   same options (about 100 tokens, no fallbacks) and prints the text: `veltran transcribe --report` and a
   Python script reading every segment of `Model.transcribe`. They run in turns, tool then Python then
   the other way round, each pinned to the same cores with the same thread count. The figure is the
   median of the pairwise ratios Python / tool of the transcription itself: Python's wall time from the
   call of transcribe to the last segment, against the tool's audio loading plus inference from its
   report (goal: at most 1.03). The ratio of the whole processes (interpreter start and model loading
   included) is printed beside it.
2. In one Python process, two files transcribed by two threads at once against one after the other, one
   compute thread per transcription: the wall-time ratio (below 1: the engine runs without the GIL).

Not part of CI. Usage: bench/python/python_vs_cli.py [--runs N] [--cpus 13,14] [WORKDIR]
(VELTRAN_BUILD_DIR: a build folder configured with -DVELTRAN_BUILD_PYTHON=ON; default build)
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VELTRAN_BUILD_DIR", ROOT / "build"))
SENTENCE = "The quick brown fox jumps over the lazy dog while the morning train leaves the station on time."
CLI_OPTIONS = ["--sample-length", "100", "--fallback-count", "0", "--logprob-threshold", "none",
               "--compression-ratio-threshold", "none", "--no-speech-threshold", "none",
               "--first-token-logprob-threshold", "none"]
# The same options; the tool's prompt language when none is given is English.
PYTHON_OPTIONS = ("language='en', sample_length=100, fallback_count=0, logprob_threshold=None, "
                  "compression_ratio_threshold=None, no_speech_threshold=None, first_token_logprob_threshold=None")
TRANSCRIBE = f"""
import sys, time, veltran
model = veltran.Model(sys.argv[1])
start = time.perf_counter()
segments, info = model.transcribe(sys.argv[2], {PYTHON_OPTIONS})
text = "".join(segment.text for segment in segments).strip()
print(time.perf_counter() - start, file=sys.stderr)
print(text)
"""
REPORTED = {"Audio Load:": r"([0-9.]+) ms /", "Inference Duration (Global):": r"([0-9.]+) seconds"}
TWO_THREADS = f"""
import sys, threading, time, veltran
model = veltran.Model(sys.argv[1], threads=1)
def transcribe(path):
    list(model.transcribe(path, {PYTHON_OPTIONS})[0])
transcribe(sys.argv[2])
for _ in range(int(sys.argv[4])):
    start = time.perf_counter()
    transcribe(sys.argv[2]); transcribe(sys.argv[3])
    serial = time.perf_counter() - start
    threads = [threading.Thread(target=transcribe, args=(path,)) for path in sys.argv[2:4]]
    start = time.perf_counter()
    for thread in threads: thread.start()
    for thread in threads: thread.join()
    print(serial, time.perf_counter() - start, flush=True)
"""


def inputs(work):
    """The tiny model and the 30-second file of bench/peers/run_peers.sh, made when missing, and a second
    file for the two-thread figure."""
    model, speech, other = work / "e2e-tiny", work / "speech30.wav", work / "speech30-b.wav"
    if not model.is_dir():
        subprocess.run([BUILD / "cli" / "veltran", "make-test-model", model, "--size", "tiny", "--seed", "1"],
                       check=True, stdout=subprocess.DEVNULL)
    for path, words in ((speech, SENTENCE), (other, SENTENCE[::-1].title())):
        if not path.is_file():
            long = work / (path.stem + "-long.wav")
            subprocess.run(["espeak-ng", "-s", "150", "-w", long, " ".join([words] * 6)], check=True)
            subprocess.run(["sox", long, "-r", "16000", path, "trim", "0", "30"], check=True)
    return model, speech, other


def timed(command, env):
    """(whole-process seconds, transcription seconds, text) of one run of the tool or the script."""
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    whole = time.perf_counter() - start
    if "--report" not in command:
        return whole, float(done.stderr.split()[-1]), done.stdout.strip()
    values = []
    for label, pattern in REPORTED.items():
        line = next(line for line in done.stderr.splitlines() if line.startswith(label))
        values.append(float(re.search(pattern, line).group(1)))
    return whole, values[0] / 1000 + values[1], done.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("work", nargs="?", default="/tmp/veltran-peers", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpus", default="13,14")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    model, speech, other = inputs(args.work)
    threads = str(len(args.cpus.split(",")))
    env = dict(os.environ, OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads,
               PYTHONPATH=str(BUILD / "python"))
    pin = ["taskset", "-c", args.cpus]
    tool = pin + [str(BUILD / "cli" / "veltran"), "transcribe", "--model-path", str(model), str(speech), "--report",
                  *CLI_OPTIONS]
    python = pin + ["/usr/bin/python3", "-c", TRANSCRIBE, str(model), str(speech)]

    timed(tool, env), timed(python, env)  # warm the file cache and the interpreter's
    runs = {"tool": [], "python": []}
    for run in range(args.runs):
        order = ("tool", "python") if run % 2 == 0 else ("python", "tool")
        for name in order:
            runs[name].append(timed(tool if name == "tool" else python, env))
        if runs["tool"][-1][2] != runs["python"][-1][2]:
            sys.exit(f"the tool and the package wrote different texts: {runs['tool'][-1][2]!r}, {runs['python'][-1][2]!r}")
    print(f"30 s of speech, tiny model, {threads} threads on cpus {args.cpus}, {args.runs} pairs (median, min, max)")
    for figure, index in (("transcription", 1), ("whole process", 0)):
        tool_times = [run[index] for run in runs["tool"]]
        python_times = [run[index] for run in runs["python"]]
        ratios = [p / t for p, t in zip(python_times, tool_times)]
        goal = "; goal <= 1.03" if index == 1 else ""
        print(f"  {figure:14} tool {statistics.median(tool_times):.3f} s, python {statistics.median(python_times):.3f} s, "
              f"python / tool {statistics.median(ratios):.3f} ({min(ratios):.3f}, {max(ratios):.3f}{goal})")

    done = subprocess.run(pin + ["/usr/bin/python3", "-c", TWO_THREADS, str(model), str(speech), str(other),
                                 str(max(3, args.runs // 2))], env=env, capture_output=True, text=True, check=True)
    pairs = [tuple(map(float, line.split())) for line in done.stdout.splitlines()]
    shares = [together / serial for serial, together in pairs]
    print("two files, one compute thread each: two Python threads at once / one after the other")
    print(f"  serial median {statistics.median(s for s, _ in pairs):.3f} s, "
          f"threads median {statistics.median(t for _, t in pairs):.3f} s, "
          f"ratio median {statistics.median(shares):.3f} (min {min(shares):.3f}, max {max(shares):.3f})")


if __name__ == "__main__":
    main()
