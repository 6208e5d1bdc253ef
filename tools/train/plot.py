"""Plots a run's training loss and held-out word error rate against windows seen.
Usage: plot.py RUN_FOLDER OUT.png"""
import argparse
import csv

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("run")
    parser.add_argument("out")
    parser.add_argument("--title", default="Demo model training (synthetic espeak-ng speech)")
    args = parser.parse_args()
    # A resumed run logs again the steps after its last checkpoint; the later lines count.
    by_step = {int(r[0]): [float(v) for v in r[:6]] for r in csv.reader(open(f"{args.run}/log.csv"))}
    rows = np.array([by_step[s] for s in sorted(by_step)])
    evals = [r for r in csv.reader(open(f"{args.run}/eval.csv"))]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    kernel = np.ones(min(25, len(rows))) / min(25, len(rows))
    for column, label in [(3, "cross-entropy"), (4, "character CTC"), (5, "guided attention")]:
        smooth = np.convolve(rows[:, column], kernel, mode="valid")
        top.plot(rows[len(kernel) - 1:, 1], smooth, label=label)
    top.set_yscale("log")
    top.set_ylabel("training loss (moving average)")
    top.legend()
    top.grid(alpha=0.3)
    if evals:
        samples = [float(r[1]) for r in evals]
        bottom.plot(samples, [float(r[3]) for r in evals], "k-o", label="all voices")
        voices = [kv.split("=")[0] for kv in evals[0][4:]]
        for i, voice in enumerate(voices):
            bottom.plot(samples, [float(r[4 + i].split("=")[1]) for r in evals], "--", label=voice)
        bottom.legend()
    else:
        bottom.text(0.5, 0.5, "no held-out evaluation yet", ha="center", transform=bottom.transAxes)
    bottom.set_ylim(0, 1.05)
    bottom.set_ylabel("held-out word error rate")
    bottom.set_xlabel("training windows seen")
    bottom.grid(alpha=0.3)
    fig.suptitle(args.title)
    fig.tight_layout()
    fig.savefig(args.out, dpi=90)


if __name__ == "__main__":
    main()
