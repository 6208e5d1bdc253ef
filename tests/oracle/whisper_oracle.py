#!/usr/bin/env python3
"""Independent NumPy reference for the four Whisper model kinds of a variant folder.

Written from the architecture facts alone (log-mel, encoder, decoder step with key-value cache, prompt
prefill) and reading the safetensors files itself, so that it shares no code with the C++ runtime.
Everything is computed in float64.

Usage:
  whisper_oracle.py selfcheck [VARIANT]     check the oracle's own invariants (and a variant's, if given)
  whisper_oracle.py run VARIANT CASE...     for each case folder <kind>-<n> holding input_<feature>.npy,
                                            write oracle_<output>.npy
  whisper_oracle.py greedy VARIANT ENCODER PROMPT STEPS EOT
                                            greedy tokens after the comma-separated PROMPT over the
                                            encoder output ENCODER ([1, d, 1, positions] .npy), printed
"""

import json
import math
import os
import struct
import sys

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 400
HOP_LENGTH = 160
WINDOW_SAMPLES = 480000
LOG_FLOOR = 1e-10
DYNAMIC_RANGE = 8.0
LAYER_NORM_EPSILON = 1e-5
MASKED = -10000.0
PROMPT_LENGTH = 3


# ---------------------------------------------------------------- files

def read_safetensors(path):
    """name -> float64 (or int32) array, parsed from the file's own header."""
    with open(path, "rb") as f:
        data = f.read()
    (header_length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + header_length])
    base = 8 + header_length
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = data[base + begin:base + end]
        dtype = entry["dtype"]
        if dtype == "F32":
            values = np.frombuffer(raw, dtype="<f4")
        elif dtype == "F16":
            values = np.frombuffer(raw, dtype="<f2")
        elif dtype == "BF16":
            values = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        elif dtype == "I32":
            values = np.frombuffer(raw, dtype="<i4")
        else:
            raise ValueError(f"{path}: unsupported dtype {dtype} of {name}")
        values = values.reshape(entry["shape"])
        tensors[name] = values if dtype == "I32" else values.astype(np.float64)
    return tensors


class Variant:
    def __init__(self, folder):
        self.folder = folder
        self.hyper = self.description("TextDecoder")["hyper_parameters"]
        self.mel = read_safetensors(self.weights("MelSpectrogram"))
        self.encoder = read_safetensors(self.weights("AudioEncoder"))
        self.decoder = read_safetensors(self.weights("TextDecoder"))
        prefill = os.path.join(folder, "TextDecoderContextPrefill.mlmodelc")
        self.prefill = read_safetensors(self.weights("TextDecoderContextPrefill")) if os.path.isdir(prefill) else None

    def description(self, name):
        with open(os.path.join(self.folder, name + ".mlmodelc", "model.json")) as f:
            return json.load(f)

    def weights(self, name):
        return os.path.join(self.folder, name + ".mlmodelc", "weights.safetensors")


# ---------------------------------------------------------------- log-mel

def hz_to_mel(hz):
    """Slaney mel scale: linear, 3 bands per 200 Hz, below 1 kHz; logarithmic above."""
    hz = np.asarray(hz, dtype=np.float64)
    linear = hz * 3.0 / 200.0
    log_step = math.log(6.4) / 27.0
    return np.where(hz >= 1000.0, 15.0 + np.log(np.maximum(hz, 1e-12) / 1000.0) / log_step, linear)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    log_step = math.log(6.4) / 27.0
    return np.where(mel >= 15.0, 1000.0 * np.exp(log_step * (mel - 15.0)), mel * 200.0 / 3.0)


def mel_filter_bank(n_mels):
    """Triangles between mel-equidistant edges, each scaled to unit area in Hz."""
    bins = np.arange(N_FFT // 2 + 1) * SAMPLE_RATE / N_FFT
    edges = mel_to_hz(np.linspace(0.0, hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    left, centre, right = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (bins[None, :] - left) / (centre - left)
    falling = (right - bins[None, :]) / (right - centre)
    triangles = np.maximum(0.0, np.minimum(rising, falling))
    return triangles * (2.0 / (right - left))


def log_mel(audio, filters):
    audio = np.asarray(audio, dtype=np.float64)
    padded = np.pad(audio, N_FFT // 2, mode="reflect")
    frame_count = 1 + (len(padded) - N_FFT) // HOP_LENGTH - 1  # the last frame is dropped
    starts = np.arange(frame_count) * HOP_LENGTH
    frames = padded[starts[:, None] + np.arange(N_FFT)[None, :]]
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)  # periodic Hann
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    mel = filters @ power.T
    log_spec = np.log10(np.maximum(mel, LOG_FLOOR))
    log_spec = np.maximum(log_spec, log_spec.max() - DYNAMIC_RANGE)
    return (log_spec + 4.0) / 4.0


# ---------------------------------------------------------------- layers

def layer_norm(x, weights, prefix):
    mean = x.mean(axis=-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(variance + LAYER_NORM_EPSILON) * weights[prefix + ".weight"] + weights[prefix + ".bias"]


def linear(x, weights, prefix):
    y = x @ weights[prefix + ".weight"].T
    bias = weights.get(prefix + ".bias")
    return y if bias is None else y + bias


def erf(x):
    """Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), vectorised."""
    sign = np.sign(x)
    a = np.abs(x)
    t = 1.0 / (1.0 + 0.3275911 * a)
    poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))))
    return sign * (1.0 - poly * np.exp(-a * a))


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def conv1d(x, weight, bias, stride):
    """x [length, in], weight [out, in, 3], padding 1."""
    padded = np.pad(x, ((1, 1), (0, 0)))
    out_length = (x.shape[0] + 2 - 3) // stride + 1
    taps = np.stack([padded[k:k + stride * (out_length - 1) + 1:stride] for k in range(3)], axis=2)
    return np.einsum("lik,oik->lo", taps, weight) + bias


def softmax(scores):
    scores = scores - scores.max(axis=-1, keepdims=True)
    e = np.exp(scores)
    return e / e.sum(axis=-1, keepdims=True)


def attend(q, k, v, heads, additive_mask=None):
    """q [n, d], k and v [m, d] -> output [n, d] and weights [heads, n, m]."""
    head_size = q.shape[1] // heads
    split = lambda x: x.reshape(x.shape[0], heads, head_size).transpose(1, 0, 2)
    scores = split(q) @ split(k).transpose(0, 2, 1) / math.sqrt(head_size)
    if additive_mask is not None:
        scores = scores + additive_mask
    weights = softmax(scores)
    out = (weights @ split(v)).transpose(1, 0, 2).reshape(q.shape[0], -1)
    return out, weights


def self_attention_block(x, w, p, heads, mask=None):
    """x plus the pre-normed self-attention of x over itself."""
    h = layer_norm(x, w, p + "self_attn_layer_norm")
    out, _ = attend(*(linear(h, w, p + "self_attn." + s) for s in ("q_proj", "k_proj", "v_proj")), heads, mask)
    return x + linear(out, w, p + "self_attn.out_proj")


def cross_attention_block(x, w, p, heads, encoder_output):
    """x plus the pre-normed attention of x over the encoder output, and the attention weights."""
    h = layer_norm(x, w, p + "encoder_attn_layer_norm")
    out, weights = attend(linear(h, w, p + "encoder_attn.q_proj"), linear(encoder_output, w, p + "encoder_attn.k_proj"),
                          linear(encoder_output, w, p + "encoder_attn.v_proj"), heads)
    return x + linear(out, w, p + "encoder_attn.out_proj"), weights


def mlp_block(x, w, p):
    h = layer_norm(x, w, p + "final_layer_norm")
    return x + linear(gelu(linear(h, w, p + "fc1")), w, p + "fc2")


# ---------------------------------------------------------------- encoder

def encode(variant, mel):
    """mel [n_mels, 3000] -> encoder output [1500, d]."""
    w, heads = variant.encoder, variant.hyper["n_audio_head"]
    x = gelu(conv1d(mel.T, w["model.encoder.conv1.weight"], w["model.encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, w["model.encoder.conv2.weight"], w["model.encoder.conv2.bias"], 2))
    x = x + w["model.encoder.embed_positions.weight"][: x.shape[0]]
    for layer in range(variant.hyper["n_audio_layer"]):
        p = f"model.encoder.layers.{layer}."
        x = mlp_block(self_attention_block(x, w, p, heads), w, p)
    return layer_norm(x, w, "model.encoder.layer_norm")


# ---------------------------------------------------------------- decoder

def decoder_step(variant, token, position, key_cache, value_cache, update_mask, encoder_output, padding_mask):
    """One token through the decoder.

    key_cache / value_cache are [n_layer * d, S] (layer-major channels), update_mask and padding_mask [S].
    The step's own key and value land at the position the update mask marks (rounded to the caches'
    16-bit floats, as the caches hold them), then attention reads every position the padding mask allows.
    Returns logits [V], key and value updates [n_layer * d] and the alignment weights [1500].
    """
    w, hyper = variant.decoder, variant.hyper
    heads, d = hyper["n_text_head"], hyper["n_text_state"]
    x = (w["model.decoder.embed_tokens.weight"][token] + w["model.decoder.embed_positions.weight"][position])[None, :]
    key_updates, value_updates, cross_weights = [], [], []
    write = np.asarray(update_mask) == 1
    for layer in range(hyper["n_text_layer"]):
        p = f"model.decoder.layers.{layer}."
        rows = slice(layer * d, (layer + 1) * d)
        h = layer_norm(x, w, p + "self_attn_layer_norm")
        q, k, v = (linear(h, w, p + "self_attn." + name) for name in ("q_proj", "k_proj", "v_proj"))
        keys, values = key_cache[rows].T.copy(), value_cache[rows].T.copy()
        keys[write] = k[0].astype(np.float16)
        values[write] = v[0].astype(np.float16)
        out, _ = attend(q, keys, values, heads, np.asarray(padding_mask, dtype=np.float64)[None, None, :])
        x = x + linear(out, w, p + "self_attn.out_proj")
        key_updates.append(k[0])
        value_updates.append(v[0])

        x, weights = cross_attention_block(x, w, p, heads, encoder_output)
        cross_weights.append(weights[:, 0, :])
        x = mlp_block(x, w, p)
    logits = layer_norm(x, w, "model.decoder.layer_norm") @ w["model.decoder.embed_tokens.weight"].T
    heads_used = hyper.get("alignment_heads") or []
    alignment = (np.mean([cross_weights[layer][head] for layer, head in heads_used], axis=0)
                 if heads_used else None)
    return logits[0], np.concatenate(key_updates), np.concatenate(value_updates), alignment


def empty_cache(variant):
    hyper = variant.hyper
    channels, length = hyper["n_text_layer"] * hyper["n_text_state"], hyper["kv_cache_length"]
    return np.zeros((channels, length)), np.zeros((channels, length))


def run_tokens(variant, tokens, encoder_output, start=0, caches=None):
    """Feeds tokens at positions start, start+1, … through the cache as the decoding loop does; returns
    the logits and the key and value updates of every step, and the final caches."""
    key_cache, value_cache = caches if caches is not None else empty_cache(variant)
    length = key_cache.shape[1]
    results = []
    for offset, token in enumerate(tokens):
        position = start + offset
        update = np.zeros(length, dtype=np.int32)
        update[position] = 1
        padding = np.where(np.arange(length) <= position, 0.0, MASKED)
        logits, k, v, _ = decoder_step(variant, token, position, key_cache, value_cache, update, encoder_output,
                                       padding)
        key_cache[:, position] = k.astype(np.float16)
        value_cache[:, position] = v.astype(np.float16)
        results.append((logits, k, v))
    return results, (key_cache, value_cache)


def prefill_slices(variant, task, language):
    """Keys and values [n_layer * d, 3] of [<|startoftranscript|>, language, task] over a silent encoder."""
    hyper = variant.hyper
    begin, count = hyper["language_token_begin"], hyper["language_count"]
    start_of_transcript = begin - 1
    task_token = begin + count + (1 if task == 0 else 0)  # translate, then transcribe, follow the languages
    silent = np.zeros((hyper["n_audio_ctx"], hyper["n_audio_state"]))
    steps, _ = run_tokens(variant, [start_of_transcript, language, task_token], silent)
    return np.stack([k for _, k, _ in steps], axis=1), np.stack([v for _, _, v in steps], axis=1)


def full_causal_pass(variant, tokens, encoder_output):
    """The decoder over a whole token sequence at once with a causal mask and no cache: the definition
    the cached step must reproduce."""
    w, hyper = variant.decoder, variant.hyper
    heads = hyper["n_text_head"]
    n = len(tokens)
    x = w["model.decoder.embed_tokens.weight"][tokens] + w["model.decoder.embed_positions.weight"][:n]
    causal = np.triu(np.full((n, n), -np.inf), 1)[None]
    for layer in range(hyper["n_text_layer"]):
        p = f"model.decoder.layers.{layer}."
        x, _ = cross_attention_block(self_attention_block(x, w, p, heads, causal), w, p, heads, encoder_output)
        x = mlp_block(x, w, p)
    return layer_norm(x, w, "model.decoder.layer_norm") @ w["model.decoder.embed_tokens.weight"].T


def greedy_decode(variant, prompt, encoder_output, steps, end_of_text):
    """Feeds the prompt, then takes the most likely token at each step until end of text or `steps`
    tokens: the decoding loop's greedy path without filters. Returns the chosen tokens."""
    results, caches = run_tokens(variant, prompt, encoder_output)
    logits = results[-1][0]
    chosen = []
    while len(chosen) < steps:
        token = int(np.argmax(logits))
        if token == end_of_text:
            break
        chosen.append(token)
        step, caches = run_tokens(variant, [token], encoder_output, start=len(prompt) + len(chosen) - 1,
                                  caches=caches)
        logits = step[0][0]
    return chosen


# ---------------------------------------------------------------- cases

def load_inputs(case):
    inputs = {}
    for entry in os.listdir(case):
        if entry.startswith("input_") and entry.endswith(".npy"):
            inputs[entry[len("input_"):-len(".npy")]] = np.load(os.path.join(case, entry))
    return inputs


def run_case(variant, case):
    kind = os.path.basename(os.path.normpath(case)).rsplit("-", 1)[0]
    i = load_inputs(case)
    outputs = {}
    if kind == "mel_spectrogram":
        mel = log_mel(i["audio"], variant.mel["mel_filters"])
        outputs["melspectrogram_features"] = mel[None, :, None, :]
    elif kind == "audio_encoder":
        features = i["melspectrogram_features"][0, :, 0, :].astype(np.float64)
        outputs["encoder_output_embeds"] = encode(variant, features).T[None, :, None, :]
    elif kind == "text_decoder":
        encoder_output = i["encoder_output_embeds"][0, :, 0, :].T.astype(np.float64)
        logits, k, v, alignment = decoder_step(
            variant, int(i["input_ids"].ravel()[0]), int(i["cache_length"].ravel()[0]),
            i["key_cache"][0, :, 0, :].astype(np.float64), i["value_cache"][0, :, 0, :].astype(np.float64),
            i["kv_cache_update_mask"].ravel(), encoder_output, i["decoder_key_padding_mask"].ravel())
        outputs["logits"] = logits[None, None, :]
        outputs["key_cache_updates"] = k[None, :, None, None]
        outputs["value_cache_updates"] = v[None, :, None, None]
        if alignment is not None:
            outputs["alignment_heads_weights"] = alignment[None, :]
    elif kind == "text_decoder_prefill":
        keys, values = prefill_slices(variant, int(i["task"].ravel()[0]), int(i["language"].ravel()[0]))
        outputs["key_cache_prefill"] = keys[None, :, None, :]
        outputs["value_cache_prefill"] = values[None, :, None, :]
    else:
        raise ValueError(f"unknown model kind in case folder {case}")
    for name, value in outputs.items():
        np.save(os.path.join(case, f"oracle_{name}.npy"), np.ascontiguousarray(value, dtype=np.float32))


# ---------------------------------------------------------------- self-check

def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def selfcheck_erf():
    x = np.array([-3.0, -1.0, -0.1, 0.0, 0.5, 2.0])
    check(np.allclose(erf(x), [math.erf(v) for v in x], atol=2e-7), "vectorised erf matches math.erf")


def selfcheck_filter_bank():
    check(abs(hz_to_mel(1000.0) - 15.0) < 1e-12, "1 kHz is mel 15, where the scale turns logarithmic")
    hz = np.array([0.0, 440.0, 999.0, 1000.0, 3000.0, 8000.0])
    check(np.allclose(mel_to_hz(hz_to_mel(hz)), hz), "mel_to_hz inverts hz_to_mel")
    bank = mel_filter_bank(80)
    check(bank.shape == (80, 201) and (bank >= 0).all(), "80 non-negative filters over 201 bins")
    check(abs(bank[0, 1] - 0.02486259) < 1e-7, "filter 0 at 40 Hz has librosa's value 0.02486259")
    spacing = mel_to_hz(hz_to_mel(8000.0) / 81)
    check(np.allclose(bank[:, 1:24].sum(axis=0), 1.0 / spacing),
          "below 1 kHz overlapping filters sum to the common peak 1 / spacing")
    areas = bank.sum(axis=1) * SAMPLE_RATE / N_FFT
    check(np.allclose(areas[45:], 1.0, atol=0.02), "wide filters have unit area in Hz")


def selfcheck_log_mel():
    t = np.arange(WINDOW_SAMPLES) / SAMPLE_RATE
    tone = 0.5 * np.sin(2 * np.pi * 1000.0 * t)
    mel = log_mel(tone, mel_filter_bank(80))
    check(mel.shape == (80, 3000), "30 s of audio gives 3000 frames")
    peak_band = int(np.argmax(mel[:, 1500]))
    centres = mel_to_hz(np.linspace(0.0, hz_to_mel(8000.0), 82))[1:-1]
    check(abs(centres[peak_band] - 1000.0) < 60.0, f"a 1 kHz tone peaks in the band centred near 1 kHz ({centres[peak_band]:.0f} Hz)")
    check(abs(mel.min() - (mel.max() - 2.0)) < 1e-9,
          "quiet bands are clamped to 8 decades (2 after scaling) below the maximum")
    silence = log_mel(np.zeros(WINDOW_SAMPLES), mel_filter_bank(80))
    check(np.allclose(silence, (-10.0 + 4.0) / 4.0), "silence is the floor log10(1e-10) scaled: -1.5")


def selfcheck_variant(folder):
    variant = Variant(folder)
    hyper = variant.hyper
    check(np.allclose(variant.mel["mel_filters"], mel_filter_bank(hyper["n_mels"]), atol=1e-7),
          "the variant's mel_filters match the oracle's filter bank")
    positions = variant.encoder["model.encoder.embed_positions.weight"]
    half = positions.shape[1] // 2
    timescales = np.exp(-math.log(10000.0) / (half - 1) * np.arange(half))
    angles = np.arange(positions.shape[0])[:, None] * timescales[None, :]
    check(np.allclose(positions, np.concatenate([np.sin(angles), np.cos(angles)], axis=1), atol=2e-3),
          "the encoder position table is Whisper's sinusoid table")

    rng = np.random.default_rng(3)
    encoder_output = rng.normal(size=(hyper["n_audio_ctx"], hyper["n_audio_state"]))
    tokens = [hyper["language_token_begin"] - 1, hyper["language_token_begin"], 440, 1000, 25]
    steps, _ = run_tokens(variant, tokens, encoder_output)
    reference = full_causal_pass(variant, tokens, encoder_output)
    worst = max(np.abs(logits - reference[n]).max() for n, (logits, _, _) in enumerate(steps))
    check(worst < 5e-2 * np.abs(reference).max(), f"cached steps reproduce the full causal pass (max diff {worst:.2e})")

    if variant.prefill is not None:
        table_keys = variant.prefill["key_cache_prefill"]
        table_values = variant.prefill["value_cache_prefill"]
        for task, language_index in [(0, 0), (1, hyper["language_count"] - 1)]:
            keys, values = prefill_slices(variant, task, hyper["language_token_begin"] + language_index)
            check(np.allclose(table_keys[task, language_index], keys, atol=2e-2)
                  and np.allclose(table_values[task, language_index], values, atol=2e-2),
                  f"prefill row (task {task}, language {language_index}) matches the decoder's own prompt pass")


def main(argv):
    if len(argv) >= 2 and argv[1] == "selfcheck":
        selfcheck_erf()
        selfcheck_filter_bank()
        selfcheck_log_mel()
        if len(argv) > 2:
            selfcheck_variant(argv[2])
        return 0
    if len(argv) >= 4 and argv[1] == "run":
        variant = Variant(argv[2])
        for case in argv[3:]:
            run_case(variant, case)
        return 0
    if len(argv) == 7 and argv[1] == "greedy":
        # greedy VARIANT ENCODER_NPY PROMPT(comma-separated ids) STEPS END_OF_TEXT
        variant = Variant(argv[2])
        encoder_output = np.load(argv[3])[0, :, 0, :].T.astype(np.float64)
        prompt = [int(token) for token in argv[4].split(",")]
        print(" ".join(str(t) for t in greedy_decode(variant, prompt, encoder_output, int(argv[5]), int(argv[6]))))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
