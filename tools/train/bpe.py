"""Byte-level BPE encoding and decoding from a Whisper-style tokenizer.json (GPT-2 vocabulary and merges).

Training needs the same token ids the engine's tokenizer produces; check_tokenizer.py compares this
encoder with the npm package gpt-3-encoder on sample sentences.
"""
import json
import re

# GPT-2's pre-tokenizer: contractions, letter runs, digit runs, other runs, each with one optional leading
# space; whitespace runs keep their last space for the following word. Python's `re` has no \p{L}, so
# letters and digits are spelled with character classes that cover the same code points for our text.
_PRETOKENIZE = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d+| ?[^\s\w]+|\s+(?!\S)|\s+""")


def _bytes_to_unicode():
    """GPT-2's reversible map from the 256 byte values to printable characters."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    chars = printable[:]
    n = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + n)
            n += 1
    return dict(zip(printable, map(chr, chars)))


class Tokenizer:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.vocab = data["model"]["vocab"]
        merges = data["model"]["merges"]
        self.ranks = {tuple(m.split(" ") if isinstance(m, str) else m): i for i, m in enumerate(merges)}
        self.special = {t["content"]: t["id"] for t in data["added_tokens"]}
        self.id_to_token = {i: t for t, i in self.vocab.items()}
        self.id_to_token.update({i: t for t, i in self.special.items()})
        self.byte_encoder = _bytes_to_unicode()
        self.byte_decoder = {c: b for b, c in self.byte_encoder.items()}
        self.cache = {}
        self.eot = self.special["<|endoftext|>"]
        self.sot = self.special["<|startoftranscript|>"]
        self.no_timestamps = self.special["<|notimestamps|>"]
        self.timestamp_begin = self.special["<|0.00|>"]

    def _bpe(self, word):
        if word in self.cache:
            return self.cache[word]
        parts = list(word)
        while len(parts) > 1:
            pairs = [(self.ranks.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
            rank, _ = min(pairs)
            if rank == 1 << 30:
                break
            # Merge every occurrence of the best pair, left to right.
            best = min(pairs)[1]
            first, second = parts[best], parts[best + 1]
            merged, i = [], 0
            while i < len(parts):
                if i < len(parts) - 1 and parts[i] == first and parts[i + 1] == second:
                    merged.append(first + second)
                    i += 2
                else:
                    merged.append(parts[i])
                    i += 1
            parts = merged
        ids = [self.vocab[p] for p in parts]
        self.cache[word] = ids
        return ids

    def encode(self, text):
        ids = []
        for piece in _PRETOKENIZE.findall(text):
            ids.extend(self._bpe("".join(self.byte_encoder[b] for b in piece.encode("utf-8"))))
        return ids

    def decode(self, ids):
        text = "".join(self.id_to_token[i] for i in ids if i < self.eot)
        return bytearray(self.byte_decoder[c] for c in text).decode("utf-8", errors="replace")

    def timestamp(self, seconds):
        """The timestamp token nearest to `seconds` (0.02 s steps, 0 … 30 s)."""
        return self.timestamp_begin + max(0, min(1500, int(round(seconds / 0.02))))
