"""Writes the held-out sentences: new random sentences spoken by voices used in training and by the voice
never used, as 16 kHz WAV files with a references.tsv (file, voice, sentence).

Usage: evalset.py --out DIR --tokenizer tokenizer.json [--sentences 200]
"""
import argparse
import os
import random
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import bpe  # noqa: E402
import datagen  # noqa: E402
import espeak  # noqa: E402
import text  # noqa: E402

# The sample's voice, a training voice with a variant, and the voice training never hears.
EVAL_VOICES = ["en-us", "en+f3", datagen.HELD_OUT_VOICE]
EVAL_SEED = 777_777


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--tokenizer", required=True)
    parser.add_argument("--sentences", type=int, default=200)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tok = bpe.Tokenizer(args.tokenizer)
    words = text.word_list(tok)
    speaker = espeak.Speaker()
    rng = random.Random(EVAL_SEED)
    rows = []
    for i in range(args.sentences):
        sentence = text.sentence(rng, words)
        for v, voice in enumerate(EVAL_VOICES):
            audio, _ = speaker.say(sentence, voice, 160, 50, 50)
            name = f"s{i:03d}-v{v}.wav"
            fmt = ["-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1"]
            subprocess.run(["sox", "-V1"] + fmt + ["-r", str(speaker.sample_rate), "-",
                            "-r", "16000", "-b", "16", os.path.join(args.out, name)],
                           input=np.asarray(audio, np.float32).tobytes(), check=True)
            rows.append(f"{name}\t{voice}\t{sentence}")
    with open(os.path.join(args.out, "references.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
