"""Writes shards of 30-second training windows: several espeak-ng sentences (many voices and variants,
speed, pitch and gain changes, light noise and reverberation from sox), their log-mel features and
Whisper-style timestamped token targets with each token's audio span.

A window's target is <|startoftranscript|> <|0.00|> text <|end|> <|start|> text <|end|> … <|endoftext|>:
an English-only model has no language or task token, the engine forces <|0.00|> as the first timestamp,
and every utterance lies wholly inside its window, so a window ends on a closing timestamp. Some windows
are short (speech, then the zeros the engine pads a short file with) and some hold no speech at all.

Usage: nice -n 19 datagen.py --out DIR --tokenizer tokenizer.json [--shards N] [--seed S] [--words N]
--words keeps the sentences to the N most common words (plus the sample's): a small vocabulary first
lets a model from scratch learn to listen before it has to tell thousands of words apart.
"""
import argparse
import os
import random
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import bpe  # noqa: E402
import espeak  # noqa: E402
import features  # noqa: E402
import text  # noqa: E402

TRAIN_VOICES = ["en-us", "en-us", "en-us", "en", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-gbcwmd",
                "en-029", "en-us-nyc"]
# Never used for training: the held-out word error rate is also measured on this voice.
HELD_OUT_VOICE = "en-gb-x-rp"
VARIANTS = ["", "", "", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5", "klatt",
            "klatt2", "klatt3", "adam", "david", "edward", "john", "max", "paul", "linda", "belinda", "benjamin"]
WINDOWS_PER_SHARD = 32
SILENCE_LEVEL = 0.004


def voice_name(rng):
    voice = rng.choice(TRAIN_VOICES)
    variant = rng.choice(VARIANTS)
    return voice + ("+" + variant if variant else "")


def speech_bounds(audio):
    """First and one-past-last sample above the silence level."""
    loud = np.nonzero(np.abs(audio) > SILENCE_LEVEL)[0]
    return (int(loud[0]), int(loud[-1]) + 1) if len(loud) else (0, 0)


def sox(audio, rate, effects):
    """Runs float32 mono `audio` through sox with `effects`; returns float32 at the rate effects leave."""
    fmt = ["-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1"]
    out = subprocess.run(["sox", "-V1"] + fmt + ["-r", str(rate), "-"] + fmt + ["-"] + effects,
                         input=audio.astype(np.float32).tobytes(), capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.float32).copy()


def utterance(rng, speaker, words, voice=None, sentence=None, weights=None):
    """One spoken sentence at 16 kHz: (audio, sentence, [(word start, word end)] in seconds); a sentence
    of its own is drawn with the cumulative `weights` of text.spoken_weights."""
    sentence = sentence or text.sentence(rng, words, comma_rate=text.COMMA_RATE, cum_weights=weights,
                                         pair_rate=text.PAIR_RATE)
    voice = voice or voice_name(rng)
    # The sample's voice at its usual settings stays common, the rest spreads over the voice's range.
    if voice == "en-us" and rng.random() < 0.5:
        rate, pitch, prange = rng.randint(140, 175), 50, 50
    else:
        rate, pitch, prange = rng.randint(120, 220), rng.randint(25, 75), rng.randint(20, 80)
    audio, events = speaker.say(sentence, voice, rate, pitch, prange)
    scale = 16000 / speaker.sample_rate
    audio = sox(audio, speaker.sample_rate, ["rate", "16k"])
    first, last = speech_bounds(audio)
    n_words = len(sentence.split())
    starts = [None] * n_words
    for index, sample in events:
        starts[index] = sample * scale / 16000
    starts[0] = max(starts[0] or 0.0, first / 16000)
    # espeak-ng says some pairs of short words as one ("at a", "for a", "of the") and gives the second no
    # event: it shares the first's span, rather than starting at the sentence's start.
    for i in range(1, n_words):
        if starts[i] is None:
            starts[i] = starts[i - 1]
    spans = []
    for i in range(n_words):
        end = next((s for s in starts[i + 1:] if s > starts[i]), last / 16000)
        spans.append((starts[i], max(end, starts[i] + 0.02)))
    return audio[:last], sentence, spans, first / 16000


def window(rng, speaker, tok, words, weights, kind):
    """Builds one window: kind is 'full' (speech through the window), 'short' (speech, then zeros) or
    'silent'. Returns (mel float16 [80, 3000], tokens int32, spans int16 [tokens, 2] in encoder frames)."""
    total = features.WINDOW_SAMPLES
    audio = np.zeros(total, np.float32)
    tokens = [tok.sot, tok.timestamp(0.0)]
    spans = [(0, 1), (0, 2)]
    cursor = rng.uniform(0.0, 1.0)
    limit = 29.5 if kind == "full" else rng.uniform(2.5, 20.0)
    count = 0
    while kind != "silent":
        speech, sentence, word_spans, lead = utterance(rng, speaker, words, weights=weights)
        length = len(speech) / 16000
        if cursor + length > limit:
            if count == 0 and kind == "short":
                limit = min(29.5, cursor + length + 0.2)
            else:
                break
        start = int(cursor * 16000)
        audio[start:start + len(speech)] += speech * rng.uniform(0.3, 1.0)
        begin_s, end_s = cursor + lead, cursor + length
        if count > 0:
            tokens.append(tok.timestamp(begin_s))
            spans.append(to_frames(begin_s - 0.04, begin_s + 0.04))
        for i, word in enumerate(sentence.split()):
            piece = tok.encode(" " + word)
            w0, w1 = word_spans[i]
            spans.extend([to_frames(cursor + w0, cursor + w1)] * len(piece))
            tokens.extend(piece)
        tokens.append(tok.timestamp(end_s))
        spans.append(to_frames(end_s - 0.04, end_s + 0.04))
        cursor = end_s + rng.uniform(0.15, 1.5)
        count += 1
    tokens.append(tok.eot)
    spans.append(to_frames(cursor, 30.0) if kind != "silent" else (0, 1500))
    used = total if kind != "short" else int(min(cursor, 30.0) * 16000)
    audio[:used] = augment(rng, audio[:used])
    return features.log_mel(audio).numpy().astype(np.float16), np.array(tokens, np.int32), \
        np.array(spans, np.int16)


def to_frames(begin, end):
    """Seconds → encoder positions (20 ms each), at least one position wide."""
    a = max(0, min(1499, int(begin / 0.02)))
    return a, max(a + 1, min(1500, int(np.ceil(end / 0.02))))


def augment(rng, audio):
    """Reverberation, band limits and a gain change from sox, then light noise (sox's noise generator)."""
    if len(audio) < 1600:
        return audio
    effects = []
    if rng.random() < 0.4:
        effects += ["reverb", str(rng.randint(10, 60)), "50", str(rng.randint(20, 100))]
    if rng.random() < 0.3:
        effects += ["highpass", str(rng.randint(80, 300))]
    if rng.random() < 0.3:
        effects += ["lowpass", str(rng.randint(3500, 7500))]
    effects += ["gain", "-n", str(rng.uniform(-12, -1))]
    if effects:
        out = sox(audio, 16000, effects)
        audio = np.pad(out[:len(audio)], (0, max(0, len(audio) - len(out))))
    if rng.random() < 0.7:
        color = rng.choice(["whitenoise", "pinknoise", "brownnoise"])
        noise = subprocess.run(["sox", "-V1", "-n", "-r", "16000", "-t", "raw", "-e", "floating-point", "-b", "32",
                                "-c", "1", "-", "synth", f"{len(audio) / 16000:.4f}", color],
                               capture_output=True, check=True).stdout
        noise = np.frombuffer(noise, dtype=np.float32)[:len(audio)]
        audio = audio.copy()
        audio[:len(noise)] += noise * (10 ** (rng.uniform(-60, -35) / 20))
    return audio


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--tokenizer", required=True)
    parser.add_argument("--shards", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--words", type=int, default=text.COMMON_WORDS)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tok = bpe.Tokenizer(args.tokenizer)
    words = text.word_list(tok, args.words)
    weights = text.spoken_weights(len(words))
    speaker = espeak.Speaker()
    shard = 0
    while shard < args.shards:
        path = os.path.join(args.out, f"shard-{args.seed:03d}-{shard:06d}.npz")
        shard += 1
        if os.path.exists(path):
            continue
        rng = random.Random(args.seed * 1_000_003 + shard)
        mels, tokens, spans = [], [], []
        for _ in range(WINDOWS_PER_SHARD):
            kind = rng.choices(["full", "short", "silent"], [0.55, 0.4, 0.05])[0]
            m, t, s = window(rng, speaker, tok, words, weights, kind)
            mels.append(m)
            tokens.append(t)
            spans.append(s)
        lengths = np.array([len(t) for t in tokens], np.int32)
        # The temporary name must not match shard-*.npz: a trainer reading the folder would take it half-written.
        tmp = os.path.join(args.out, f".partial-{os.path.basename(path)}")
        np.savez(tmp, mels=np.stack(mels), tokens=np.concatenate(tokens), spans=np.concatenate(spans),
                 lengths=lengths)
        os.replace(tmp, path)
        print(f"wrote {path}", flush=True)


if __name__ == "__main__":
    main()
