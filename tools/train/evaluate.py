"""Word error rate of a converted model on the held-out sentences, transcribed by the `veltran` binary
with default options. Prints one line per voice and the total.
Usage: evaluate.py VELTRAN MODEL_FOLDER EVAL_FOLDER [--limit N]"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import text  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("veltran")
    parser.add_argument("model")
    parser.add_argument("eval")
    parser.add_argument("--limit", type=int, default=1000)
    args = parser.parse_args()
    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.eval, "references.tsv"))]
    rows = [r for r in rows if int(r[0][1:4]) < args.limit]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([args.veltran, "transcribe", "--model-path", args.model, "--format", "txt", "--output-dir", out]
                       + [os.path.join(args.eval, r[0]) for r in rows], check=True, stdout=subprocess.DEVNULL)
        totals = {}
        for name, voice, sentence in rows:
            with open(os.path.join(out, os.path.splitext(name)[0] + ".txt")) as f:
                hypothesis = f.read()
            reference = text.normalise(sentence)
            errors, words, count = totals.get(voice, (0, 0, 0))
            totals[voice] = (errors + text.word_errors(reference, text.normalise(hypothesis)),
                             words + len(reference), count + 1)
    for voice, (errors, words, count) in totals.items():
        print(f"{voice}\t{count} sentences\t{words} words\tWER {errors / words:.3f}")
    errors = sum(e for e, _, _ in totals.values())
    words = sum(w for _, w, _ in totals.values())
    print(f"all\t{sum(c for _, _, c in totals.values())} transcriptions\t{words} words\tWER {errors / words:.3f}")


if __name__ == "__main__":
    main()
