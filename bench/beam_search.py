"""Beam search against greedy decoding on the held-out sentences of the bundled demo model, in one run:
the word error rate of each and the decoding time per 30-second window (the decoder's predictions plus
its filtering, sampling and cache work, from `veltran transcribe --report`), with their ratios and the
goals (beam time at most 1.5 times greedy's, word error rate no worse).
Usage: beam_search.py VELTRAN MODEL_FOLDER EVAL_FOLDER [--beam-size 5] [-- extra transcribe options]"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools", "train"))
import text  # noqa: E402

REPORT_LINE = re.compile(r"^(Decoding|Non-inference):\s+([\d.]+) ms")
WINDOWS_LINE = re.compile(r"^- Audio Windows:\s+([\d.]+)")


def transcribe(veltran, model, files, beam_size, extra):
    """Word errors, reference words, decoding milliseconds and windows over all files."""
    with tempfile.TemporaryDirectory() as out:
        run = subprocess.run([veltran, "transcribe", "--model-path", model, "--format", "txt", "--output-dir", out,
                              "--report", "--beam-size", str(beam_size)] + extra + [f for f, _ in files],
                             check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        milliseconds = windows = 0.0
        for line in run.stderr.splitlines():
            if match := REPORT_LINE.match(line):
                milliseconds += float(match.group(2))
            elif match := WINDOWS_LINE.match(line):
                windows += float(match.group(1))
        errors = words = 0
        for path, sentence in files:
            with open(os.path.join(out, os.path.splitext(os.path.basename(path))[0] + ".txt")) as f:
                hypothesis = f.read()
            reference = text.normalise(sentence)
            errors += text.word_errors(reference, text.normalise(hypothesis))
            words += len(reference)
    return errors, words, milliseconds, windows


def main():
    arguments = sys.argv[1:]
    extra = arguments[arguments.index("--") + 1:] if "--" in arguments else []
    arguments = arguments[:arguments.index("--")] if "--" in arguments else arguments
    parser = argparse.ArgumentParser()
    parser.add_argument("veltran")
    parser.add_argument("model")
    parser.add_argument("eval")
    parser.add_argument("--beam-size", type=int, default=5)
    args = parser.parse_args(arguments)
    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.eval, "references.tsv"))]
    files = [(os.path.join(args.eval, name), sentence) for name, _voice, sentence in rows]

    results = {}
    for label, beam_size in (("greedy", 1), (f"beam {args.beam_size}", args.beam_size)):
        errors, words, milliseconds, windows = transcribe(args.veltran, args.model, files, beam_size, extra)
        results[label] = (errors / words, milliseconds / windows)
        print(f"{label}\t{len(files)} recordings\t{words} words\tWER {errors / words:.3f}\t"
              f"decoding {milliseconds / windows:.1f} ms per window ({windows:.0f} windows)")
    (greedy_wer, greedy_ms), (beam_wer, beam_ms) = results.values()
    ratio = beam_ms / greedy_ms
    print(f"beam ÷ greedy decoding time per window: {ratio:.2f} (goal ≤ 1.5: {'met' if ratio <= 1.5 else 'missed'})")
    print(f"beam WER {beam_wer:.3f} against greedy {greedy_wer:.3f} (goal no worse: "
          f"{'met' if beam_wer <= greedy_wer else 'missed'})")


if __name__ == "__main__":
    main()
