"""Checks bpe.Tokenizer against the npm package gpt-3-encoder (tools/gpt2-reference.mjs) on sentences
made the way the training data makes them. Usage: check_tokenizer.py TOKENIZER_JSON"""
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import bpe  # noqa: E402
import text  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def main():
    tok = bpe.Tokenizer(sys.argv[1])
    rng = random.Random(1)
    words = text.word_list(tok)
    samples = [" " + text.sentence(rng, words) for _ in range(300)]
    samples += ["The quick brown fox jumps over the lazy dog.", " it's 12 o'clock, isn't it?  Yes!\n",
                "Veltran reads the audio, encodes it and decodes the text one token at a time."]
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(samples, f)
    expected = json.loads(subprocess.check_output(
        ["node", os.path.join(ROOT, "tools", "gpt2-reference.mjs"), "encode", f.name]))
    os.unlink(f.name)
    bad = [(s, tok.encode(s), e) for s, e in zip(samples, expected) if tok.encode(s) != e]
    for s, got, want in bad[:5]:
        print("MISMATCH", repr(s), got, want)
    roundtrip = [s for s in samples if tok.decode(tok.encode(s)) != s]
    print(f"{len(samples) - len(bad)}/{len(samples)} sentences encode as gpt-3-encoder does; "
          f"{len(roundtrip)} fail to decode back")
    sys.exit(1 if bad or roundtrip else 0)


if __name__ == "__main__":
    main()
