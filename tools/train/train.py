"""Trains the demo model on the shards datagen.py writes; resumable.

Losses: cross-entropy over a restricted softmax (the tokens the data uses, the special and timestamp
tokens, and a fresh random sample of the other tokens each step so that their logits are pushed down as
well), a character CTC loss on the encoder output (weight 0.3), a frame loss that has every encoder
position name the word spoken there, and a guided-attention loss that pulls each target token's
cross-attention, in the guided heads, onto the frames of its word (exact timings from the synthesiser).
The inputs follow a curriculum: a few words cut out of the windows, then sentences, then windows.

Usage: nice -n 19 train.py --data DIR --eval DIR --tokenizer tokenizer.json --run DIR [--hours H]
The run folder holds last.pt (resumed from when present), log.csv and eval.csv.
"""
import argparse
import csv
import glob
import json
import math
import os
import random
import signal
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
import bpe  # noqa: E402
import features  # noqa: E402
import model as M  # noqa: E402
import text  # noqa: E402

MAX_TOKENS = 224  # the engine's key/value cache length
NEGATIVE_SAMPLES = 2048
CTC_WEIGHT = 0.3
GUIDE_WEIGHT = 0.5
FRAME_WEIGHT = 1.0
GUIDE_MARGIN = 2  # encoder positions either side of a word's span
GUIDED_HEADS = 2  # heads 0 … GUIDED_HEADS-1 of every decoder layer; they are the alignment heads
# A run from a variant's weights starts with untrained CTC and frame heads: their first losses (about 150
# and 10, against 0.5 for the text) would fill the clipped gradient and move a trained encoder for
# nothing. For this many steps only the heads learn; they are cheap steps, with no backward pass
# through the model.
HEAD_STEPS = 500
HEAD_LR = 1e-3  # they read a fixed encoder out linearly, which takes a high rate well


def default_dims():
    # Small on purpose (two shared cores): width 192 keeps the tied 51864-token embedding at 10 M
    # parameters, and three encoder layers keep the 1500-position attention affordable.
    return M.Dims(d_model=192, encoder_layers=3, encoder_heads=3, decoder_layers=2, decoder_heads=4)


def training_vocabulary(tok):
    """Token ids the data can produce: every word with a leading space, lower-case and capitalised, the
    full stop and comma, and the special and timestamp tokens."""
    ids = set()
    for w in text.word_list(tok):
        for form in (w, w[0].upper() + w[1:]):
            ids.update(tok.encode(" " + form))
    for mark in ".,":
        ids.update(tok.encode(mark))
    text_ids = sorted(ids)
    return text_ids, text_ids + list(range(tok.eot, 51864))


class Shards:
    """Serves batches from the shard files; unseen shards first, then the seen ones again at random."""

    def __init__(self, folder, seen):
        self.folder, self.seen = folder, set(seen)

    def next_shard(self, rng):
        files = sorted(glob.glob(os.path.join(self.folder, "shard-*.npz")))
        fresh = [f for f in files if os.path.basename(f) not in self.seen]
        path = fresh[0] if fresh else rng.choice(files)
        self.seen.add(os.path.basename(path))
        with np.load(path) as d:
            mels, tokens, spans, lengths = d["mels"], d["tokens"], d["spans"], d["lengths"]
        offsets = np.concatenate([[0], np.cumsum(lengths)])
        windows = [(mels[i], tokens[offsets[i]:offsets[i + 1]], spans[offsets[i]:offsets[i + 1]])
                   for i in range(len(lengths)) if lengths[i] <= MAX_TOKENS]
        return windows, not fresh


def crop(window, positions, tok):
    """The first `positions` encoder positions (2 × mel frames) of a window, ending after the last
    utterance that fits: later frames become the constant the engine's zero padding gives (max − 2 in
    normalised log-mel units), later tokens are dropped. Returns None when no utterance fits."""
    mel, tokens, spans = window
    if positions >= 1500:
        return window
    cut = None
    for i in range(2, len(tokens) - 1):
        closing = tokens[i] >= tok.timestamp_begin and tokens[i - 1] < tok.timestamp_begin
        if closing and spans[i][1] + 4 <= positions:
            cut = i
    if len(tokens) <= 3:  # no speech: any crop is silence too
        return mel[:, :2 * positions], tokens, np.minimum(spans, positions).astype(np.int16)
    if cut is None:
        return None
    end_frame = min(2 * positions, 2 * (int(spans[cut][1]) + 4))
    cropped = mel[:, :2 * positions].copy()
    cropped[:, end_frame:] = np.float16(float(mel.max()) - 2.0)
    new_tokens = np.append(tokens[:cut + 1], tok.eot).astype(np.int32)
    new_spans = np.concatenate([spans[:cut + 1], [[min(spans[cut][1], positions - 1), positions]]])
    return cropped, new_tokens, np.minimum(new_spans, positions).astype(np.int16)


def utterances(window, tok):
    """The spoken sentences of a window: for each, its words as (first token index, one past the last)."""
    _, tokens, spans = window
    result, words = [], []
    for i, t in enumerate(tokens):
        if t >= tok.eot:
            if words:
                result.append(words)
            words = []
        elif words and tuple(spans[i]) == tuple(spans[words[-1][0]]):
            words[-1] = (words[-1][0], i + 1)  # another piece of the same word
        else:
            words.append((i, i + 1))
    return result


def phrase_crop(window, tok, rng, positions, max_words):
    """A few consecutive words of one sentence (up to a whole sentence), cut out of a window and placed
    at the start of a `positions`-long input whose rest is the engine's zero-padding constant. The
    target is <|startoftranscript|> <|0.00|> words <|end|> <|endoftext|>. Returns None when the chosen
    words do not fit. Cheap short inputs teach the word sounds long before whole windows could."""
    mel, tokens, spans = window
    sentences = utterances(window, tok)
    if not sentences:
        return None
    words = sentences[rng.integers(len(sentences))]
    count = int(rng.integers(1, min(max_words, len(words)) + 1))
    first = int(rng.integers(len(words) - count + 1))
    begin_token, end_token = words[first][0], words[first + count - 1][1]
    begin, end = int(spans[begin_token][0]), int(spans[end_token - 1][1])
    # Silence may lead and trail a sentence, never a neighbouring word of the same sentence.
    lead = int(rng.integers(0, 8)) if first == 0 else 0
    trail = int(rng.integers(2, 10)) if first + count == len(words) else 0
    begin, end = max(0, begin - lead), min(1500, end + trail)
    if end - begin + 4 > positions:
        return None
    padding = np.float16(float(mel.max()) - 2.0)
    cropped = np.full((mel.shape[0], 2 * positions), padding, np.float16)
    cropped[:, :2 * (end - begin)] = mel[:, 2 * begin:2 * end]
    length = end - begin
    new_tokens = np.concatenate([[tok.sot, tok.timestamp_begin], tokens[begin_token:end_token],
                                 [tok.timestamp_begin + length, tok.eot]]).astype(np.int32)
    word_spans = np.clip(spans[begin_token:end_token].astype(np.int32) - begin, 0, length)
    new_spans = np.concatenate([[[0, 1], [0, 2]], word_spans,
                                [[max(0, length - 2), min(positions, length + 2)], [length, positions]]])
    return cropped, new_tokens, new_spans.astype(np.int16)


def curriculum(step):
    """(kind, batch size, input positions) of a training step: first a few words cut out of the
    windows, then whole sentences, then whole sentences and the first seconds of windows in turn (a
    switch to windows alone set the held-out error back from 0.67 to 0.82); throughout, every eighth
    step takes whole windows, so that all 1500 positions and the padding after short recordings are
    trained as the engine will use them. One window step in three takes 16 seconds instead of 8: a third
    sentence, later in the window and after more text, was misheard when only whole windows trained it.
    From step 9000, with sentences learnt, whole windows take one step in four and 16 seconds the rest of
    the odd steps, for the same reason."""
    if step % 8 == 7 or (step >= 9000 and step % 8 == 3):
        return "window", 4, 1500, None
    if step < 2000:
        return "phrase", 48, 100, 3
    if step < 5000 or step % 2 == 0:
        return "phrase", 24, 250, 12
    if step % 8 == 3 or step >= 9000:
        return "window", 4, 800, None
    return "window", 8, 400, None


CHARACTERS = " abcdefghijklmnopqrstuvwxyz'"


def character_targets(tok, tokens):
    """CTC targets of a window: the lower-case letters, apostrophes and spaces of its text (1 … 28)."""
    spoken = tok.decode([int(t) for t in tokens if t < tok.eot]).lower()
    return [CHARACTERS.index(c) + 1 for c in " ".join(spoken.split()) if c in CHARACTERS]


def collate(windows, eot):
    n = max(len(t) for _, t, _ in windows)
    mel = torch.from_numpy(np.stack([m for m, _, _ in windows]).astype(np.float32))
    tokens = torch.full((len(windows), n), eot, dtype=torch.long)
    spans = torch.zeros((len(windows), n, 2), dtype=torch.long)
    mask = torch.zeros((len(windows), n), dtype=torch.bool)
    for i, (_, t, s) in enumerate(windows):
        tokens[i, :len(t)] = torch.from_numpy(t.astype(np.int64))
        spans[i, :len(t)] = torch.from_numpy(s.astype(np.int64))
        mask[i, :len(t)] = True
    return mel, tokens, spans, mask


def losses(net, heads, batch, text_ids, restricted, tok, rng):
    mel, tokens, spans, mask = batch
    with torch.autocast("cpu", dtype=torch.bfloat16):
        encoded = net.encoder(mel)
        hidden, crosses = net.decoder(tokens[:, :-1], encoded)
    target, target_mask, target_spans = tokens[:, 1:], mask[:, 1:], spans[:, 1:]

    # Restricted softmax: the data's tokens plus a fresh sample of the others.
    others = torch.from_numpy(rng.choice(len(restricted.others), NEGATIVE_SAMPLES, replace=False))
    ids = torch.cat([restricted.ids, restricted.others[others]])
    logits = net.decoder.logits(hidden.float(), ids)
    ce = F.cross_entropy(logits[target_mask], restricted.index[target[target_mask]])

    # Character CTC over the encoder output (blank is class 0): cheap, and it shapes the encoder's
    # features into spelling long before the decoder has learnt to align.
    ctc_logp = heads.ctc(encoded.float()).log_softmax(-1).transpose(0, 1)
    targets = [torch.tensor(character_targets(tok, row[row_mask].tolist()), dtype=torch.long)
               for row, row_mask in zip(tokens, mask)]
    ctc = F.ctc_loss(ctc_logp, torch.cat(targets), torch.full((len(tokens),), ctc_logp.shape[0], dtype=torch.long),
                     torch.tensor([len(t) for t in targets]), zero_infinity=True, reduction="mean")

    # Frame loss: every encoder position names the word spoken there. With the synthesiser's exact word
    # timings this is dense supervision that CTC has to discover by itself, and it gets the encoder past
    # the stage where CTC only emits blanks.
    labels = frame_labels(tokens, spans, mask, restricted, encoded.shape[1])
    frames = F.cross_entropy(heads.frames(encoded.float()).flatten(0, 1), labels.flatten())

    # Guided attention: mass of the guided heads on the target token's frames.
    positions = torch.arange(ctc_logp.shape[0])
    inside = (positions[None, None, :] >= (target_spans[..., :1] - GUIDE_MARGIN)) & \
             (positions[None, None, :] < (target_spans[..., 1:] + GUIDE_MARGIN))
    guide = 0
    for cross in crosses:
        mass = (cross[:, :GUIDED_HEADS].float() * inside[:, None].float()).sum(-1)
        guide = guide - torch.log(mass + 1e-4).mean(1)[target_mask].mean()
    guide = guide / len(crosses)
    return ce, ctc, guide, frames


class Restricted:
    def __init__(self, text_ids, all_ids, vocab):
        self.ids = torch.tensor(all_ids)
        self.index = torch.full((vocab,), -100, dtype=torch.long)
        self.index[self.ids] = torch.arange(len(all_ids))
        others = np.setdiff1d(np.arange(vocab), np.array(all_ids))
        self.others = torch.from_numpy(others)
        self.ctc_index = torch.zeros(vocab, dtype=torch.long)
        self.ctc_index[torch.tensor(text_ids)] = torch.arange(1, len(text_ids) + 1)


class Heads(torch.nn.Module):
    """The training-only heads on the encoder output: characters for the CTC loss, and each position's
    word for the frame loss. Neither is exported."""

    def __init__(self, d_model, text_tokens):
        super().__init__()
        self.ctc = torch.nn.Linear(d_model, len(CHARACTERS) + 1)
        self.frames = torch.nn.Linear(d_model, text_tokens + 1)


def frame_labels(tokens, spans, mask, restricted, positions):
    """Each encoder position's class for the frame loss: the first token of the word spoken there (1 …),
    or 0 where no word is."""
    labels = torch.zeros((len(tokens), positions), dtype=torch.long)
    classes = restricted.ctc_index[tokens]
    for b in range(len(tokens)):
        previous = None
        for i in torch.nonzero(mask[b] & (classes[b] > 0)).flatten().tolist():
            span = (int(spans[b, i, 0]), int(spans[b, i, 1]))
            if span != previous:  # later pieces of a word share its span
                labels[b, span[0]:span[1]] = classes[b, i]
            previous = span
    return labels


@torch.no_grad()
def greedy_transcribe(net, tok, audios, max_tokens=40):
    """Greedy decoding from <|startoftranscript|> <|0.00|>, as the engine prompts an English-only model;
    returns the text of each audio."""
    mels = []
    for a in audios:
        padded = np.zeros(features.WINDOW_SAMPLES, np.float32)
        padded[:min(len(a), len(padded))] = a[:len(padded)]
        mels.append(features.log_mel(padded))
    results = []
    for start in range(0, len(mels), 8):
        mel = torch.stack(mels[start:start + 8])
        with torch.autocast("cpu", dtype=torch.bfloat16):
            encoded = net.encoder(mel)
            cross = net.decoder.cross_keys_values(encoded)
        tokens = torch.tensor([[tok.sot, tok.timestamp(0.0)]] * len(mel))
        done = torch.zeros(len(mel), dtype=torch.bool)
        for _ in range(max_tokens):
            with torch.autocast("cpu", dtype=torch.bfloat16):
                hidden, _ = net.decoder(tokens, encoded, cross)
            nxt = net.decoder.logits(hidden[:, -1].float()).argmax(-1)
            nxt[done] = tok.eot
            tokens = torch.cat([tokens, nxt[:, None]], 1)
            done |= nxt == tok.eot
            if done.all():
                break
        results += [tok.decode([int(t) for t in row[2:] if t < tok.eot]) for row in tokens]
    return results


def load_eval(folder, per_voice):
    import wave
    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(folder, "references.tsv"))]
    chosen, counts = [], {}
    for name, voice, sentence in rows:
        if counts.get(voice, 0) < per_voice:
            counts[voice] = counts.get(voice, 0) + 1
            with wave.open(os.path.join(folder, name)) as w:
                audio = np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768
            chosen.append((voice, sentence, audio))
    return chosen


def evaluate(net, tok, items):
    hyps = greedy_transcribe(net, tok, [a for _, _, a in items])
    per_voice = {}
    for (voice, ref, _), hyp in zip(items, hyps):
        e, n = per_voice.get(voice, (0, 0))
        r = text.normalise(ref)
        per_voice[voice] = (e + text.word_errors(r, text.normalise(hyp)), n + len(r))
    total = sum(e for e, _ in per_voice.values()) / max(1, sum(n for _, n in per_voice.values()))
    return total, {v: e / n for v, (e, n) in per_voice.items()}, hyps[:3]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--eval", required=True)
    parser.add_argument("--tokenizer", required=True)
    parser.add_argument("--run", required=True)
    parser.add_argument("--hours", type=float, default=100.0)
    parser.add_argument("--lr", type=float, default=1.5e-3)
    parser.add_argument("--final-lr", type=float,
                        help="let the learning rate fall linearly from --lr to this over the run's hours: "
                        "ending on a falling rate settles the weights where a constant rate keeps them moving")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--eval-steps", type=int, default=150)
    parser.add_argument("--eval-per-voice", type=int, default=10)
    parser.add_argument("--save-minutes", type=float, default=10.0,
                        help="how often last.pt is written; every save is a candidate to export and measure")
    parser.add_argument("--init", help="start from this checkpoint's weights (a .pt from save_checkpoint)")
    parser.add_argument("--init-variant", help="start from a converted variant folder's weights (e.g. the "
                        "bundled models/demo-en); the CTC head starts afresh")
    parser.add_argument("--curriculum-step", type=int, default=0,
                        help="where a new run enters the curriculum: a model that has been through its early "
                        "phases (the bundled one) continues at 9000 instead of going back to single words")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    os.makedirs(args.run, exist_ok=True)
    tok = bpe.Tokenizer(args.tokenizer)
    text_ids, all_ids = training_vocabulary(tok)
    restricted = Restricted(text_ids, all_ids, 51864)

    dims = default_dims()
    if args.init_variant:
        dims = dims_of_variant(args.init_variant)
    state = {"step": 0, "samples": 0, "seconds": 0.0, "seen": [], "curriculum_step": args.curriculum_step}
    last = os.path.join(args.run, "last.pt")
    source = last if os.path.exists(last) else args.init
    ckpt = torch.load(source) if source else None
    if ckpt:
        dims = M.Dims(**ckpt["dims"])
    net = M.Model(dims)
    heads = Heads(dims.d_model, len(text_ids))
    named = [(n, p) for n, p in list(net.named_parameters()) + list(heads.named_parameters()) if p.requires_grad]
    params = [p for _, p in named]
    body = [p for p in net.parameters() if p.requires_grad]
    opt = torch.optim.AdamW(params, lr=args.lr, betas=(0.9, 0.98), weight_decay=0.01)
    if not source and args.init_variant:
        net.load_state_dict(variant_weights(args.init_variant, net.state_dict()))
        state["body_from"] = HEAD_STEPS
        print(f"starting from the weights of {args.init_variant}", flush=True)
    if ckpt:
        net.load_state_dict({k: v.float() for k, v in ckpt["model"].items()})
        if "heads" in ckpt:
            heads.load_state_dict({k: v.float() for k, v in ckpt["heads"].items()})
            opt.load_state_dict(ckpt["optimizer"])
        else:  # a checkpoint from before the frame loss: its CTC head, a fresh optimizer
            heads.ctc.load_state_dict({k: v.float() for k, v in ckpt["ctc_head"].items()})
        state.update(ckpt.get("state", {}))
        print(f"resumed from {source} at step {state['step']}", flush=True)

    eval_items = load_eval(args.eval, args.eval_per_voice)
    data = Shards(args.data, state["seen"])
    rng = np.random.default_rng(state["step"] + 1)
    prng = random.Random(state["step"] + 2)
    log = open(os.path.join(args.run, "log.csv"), "a")
    eval_log = open(os.path.join(args.run, "eval.csv"), "a")
    started, last_save = time.time(), time.time()
    pending, repeat = [], False
    smooth = None
    # Ctrl+C or a TERM ends the run after the current step, with a save, so that stopping loses nothing.
    stopping = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.append(True))
    while time.time() - started < args.hours * 3600 and not stopping:
        kind, size, positions, max_words = curriculum(state.get("curriculum_step", 0))
        batch = []
        while len(batch) < size:
            if not pending:
                windows, repeat = data.next_shard(prng)
                prng.shuffle(windows)
                pending += windows
            if kind == "phrase":
                cropped = phrase_crop(pending[-1], tok, rng, positions, max_words)
                # A window gives several phrases: it is used up at random, a fifth of a chance a phrase.
                if rng.random() < 0.2:
                    pending.pop()
            else:
                cropped = crop(pending.pop(), positions, tok)
            if cropped is not None:
                batch.append(cropped)
        lr = args.lr
        if args.final_lr is not None:
            lr += (args.final_lr - args.lr) * (time.time() - started) / (args.hours * 3600)
        body_from = state.get("body_from", 0)
        heads_only = state["step"] < body_from
        for p in body:
            p.requires_grad_(not heads_only)
        if heads_only:
            lr = HEAD_LR
        # The rate warms up from the start, and again when the body starts learning.
        lr *= min(1.0, (state["step"] + 1 - (0 if heads_only else body_from)) / 200)
        for g in opt.param_groups:
            g["lr"] = lr
        t0 = time.time()
        ce, ctc, guide, frames = losses(net, heads, collate(batch, tok.eot), text_ids, restricted, tok, rng)
        loss = ce + CTC_WEIGHT * ctc + GUIDE_WEIGHT * guide + FRAME_WEIGHT * frames
        opt.zero_grad()
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_(params, 1.0)
        if not torch.isfinite(norm):
            # One bad batch (a bfloat16 overflow) must not turn every weight into NaN through the
            # optimizer: skip it and go on.
            bad = [n for n, p in named if p.grad is not None and not torch.isfinite(p.grad).all()]
            print(f"step {state['step']}: non-finite gradient in {kind} batch, skipped; losses "
                  f"{[round(float(v), 3) for v in (ce, ctc, guide, frames)]}, first of {len(bad)} bad: "
                  f"{bad[:3]}", flush=True)
            continue
        opt.step()
        state["step"] += 1
        state["curriculum_step"] = state.get("curriculum_step", 0) + 1
        state["samples"] += len(batch)
        state["seconds"] += time.time() - t0
        values = [ce.item(), ctc.item(), guide.item(), frames.item()]
        smooth = values if smooth is None else [0.95 * s + 0.05 * v for s, v in zip(smooth, values)]
        log.write(f"{state['step']},{state['samples']},{state['seconds']:.0f},{values[0]:.4f},{values[1]:.4f},"
                  f"{values[2]:.4f},{values[3]:.4f}\n")
        if state["step"] % 10 == 0:
            log.flush()
            print(f"step {state['step']} samples {state['samples']} ce {smooth[0]:.3f} ctc {smooth[1]:.3f} "
                  f"guide {smooth[2]:.3f} frames {smooth[3]:.3f} {kind} {len(batch) / (time.time() - t0):.2f} inputs/s"
                  f"{' (repeat)' if repeat else ''}", flush=True)
        if state["step"] % args.eval_steps == 0:
            net.eval()
            wer, per_voice, examples = evaluate(net, tok, eval_items)
            net.train()
            eval_log.write(f"{state['step']},{state['samples']},{state['seconds']:.0f},{wer:.4f}," +
                           ",".join(f"{v}={w:.4f}" for v, w in per_voice.items()) + "\n")
            eval_log.flush()
            print(f"EVAL step {state['step']} wer {wer:.3f} {per_voice} {examples}", flush=True)
        if time.time() - last_save > args.save_minutes * 60:
            save_checkpoint(last, net, heads, opt, state, data, dims)
            last_save = time.time()
    save_checkpoint(last, net, heads, opt, state, data, dims)


def read_safetensors(path):
    """name → float32 tensor, from a safetensors file of F16 or F32 tensors."""
    with open(path, "rb") as f:
        size = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(size))
        data = f.read()
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        dtype = {"F16": np.float16, "F32": np.float32}[info["dtype"]]
        array = np.frombuffer(data[begin:end], dtype=dtype).reshape(info["shape"])
        tensors[name] = torch.from_numpy(array.astype(np.float32))
    return tensors


def dims_of_variant(folder):
    """The model dimensions recorded in a converted variant folder's config.json."""
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    return M.Dims(n_mels=config["num_mel_bins"], n_vocab=config["vocab_size"], d_model=config["d_model"],
                  encoder_layers=config["encoder_layers"], encoder_heads=config["encoder_attention_heads"],
                  decoder_layers=config["decoder_layers"], decoder_heads=config["decoder_attention_heads"],
                  n_audio_ctx=config["max_source_positions"], n_text_ctx=config["max_target_positions"])


def variant_weights(folder, expected):
    """The model's state dict from a converted variant folder (the converter keeps the checkpoint's
    tensor names). Requires: the folder was made from a model of the same dimensions."""
    weights = {}
    for part in ("AudioEncoder", "TextDecoder"):
        weights.update(read_safetensors(os.path.join(folder, part + ".mlmodelc", "weights.safetensors")))
    missing = [k for k in expected if k not in weights]
    if missing:
        raise SystemExit(f"{folder} lacks {missing[:3]}; was it converted from a model of these dimensions?")
    return {k: weights[k] for k in expected}


def save_checkpoint(path, net, heads, opt, state, data, dims):
    state["seen"] = sorted(data.seen)
    tmp = path + ".tmp"
    torch.save({"model": net.state_dict(), "heads": heads.state_dict(), "optimizer": opt.state_dict(),
                "state": state, "dims": dims.to_dict()}, tmp)
    os.replace(tmp, path)


if __name__ == "__main__":
    main()
