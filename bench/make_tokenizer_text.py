#!/usr/bin/env python3
"""Writes a large, varied UTF-8 text for tokenizer benchmarks: made-up words (so most words are new
to a cache), English function words, numbers, punctuation, contractions, accents, CJK and emoji.
Deterministic for a given size. Usage: make_tokenizer_text.py <output> [megabytes]"""
import random
import sys

output = sys.argv[1]
megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
rng = random.Random(20261212)
syllables = ["ka", "tor", "ven", "il", "mar", "os", "qui", "re", "lan", "du", "sch", "ph", "tr", "ée", "ñu",
             "zö", "ght", "ing", "tion", "al"]
common = ["the", "and", "of", "to", "in", "is", "that", "it", "was", "for", "on", "are", "with", "they'll",
          "don't", "we've", "I'm", "she's", "It's"]
extras = ["東京都", "中文", "日本語のテキスト", "한국어", "Привет", "ελληνικά", "👍", "🎉🎉", "café", "naïve"]
punctuation = [",", ".", "!", "?", ";", ":", " -", " (", ")", "\"", "..."]


def word():
    roll = rng.random()
    if roll < 0.45:
        return rng.choice(common)
    if roll < 0.85:
        made_up = "".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
        return made_up.capitalize() if rng.random() < 0.15 else made_up
    if roll < 0.95:
        return str(rng.randint(0, 10 ** rng.randint(1, 7)))
    return rng.choice(extras)


def line():
    parts = []
    for _ in range(rng.randint(8, 24)):
        parts.append(word())
        if rng.random() < 0.12:
            parts[-1] += rng.choice(punctuation)
    text = " ".join(parts)
    if rng.random() < 0.05:
        text = "    " + text + "   "
    return text


target = int(megabytes * 1_000_000)
with open(output, "w", encoding="utf-8") as out:
    written = 0
    while written < target:
        text = line() + "\n"
        out.write(text)
        written += len(text.encode("utf-8"))
