#!/usr/bin/env python3
"""PyTorch peer of the CPU runtime: the same Whisper architecture on the same variant weights.

Times the encoder on one 30 s window, one decoder step at cache length 100 with the cross-attention keys
and values already projected, and the torch.stft form of the log-mel spectrogram, each in its faster
configuration: eager without autograd, or traced, frozen and optimised for inference (TorchScript,
which may move products to oneDNN). Exports the encoder and the decoder step to ONNX at the newest opset
this torch writes (with shapes.json naming their inputs) for the ONNX Runtime peer. Prints, as JSON, the
minimum and median seconds of each measure and the configuration that ran it.

Usage: torch_peer.py VARIANT OUTDIR [--threads N]
"""

import json
import math
import os
import statistics
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "oracle"))
from whisper_oracle import read_safetensors  # noqa: E402

CACHE_POSITIONS = 100


def load_variant(folder):
    def part(name):
        return os.path.join(folder, name + ".mlmodelc")
    with open(os.path.join(part("TextDecoder"), "model.json")) as f:
        hyper = json.load(f)["hyper_parameters"]
    weights = {}
    for name in ("MelSpectrogram", "AudioEncoder", "TextDecoder"):
        for key, value in read_safetensors(os.path.join(part(name), "weights.safetensors")).items():
            weights[key] = torch.from_numpy(value.astype(np.float32))
    return hyper, weights


class Attention(torch.nn.Module):
    def __init__(self, w, prefix, heads):
        super().__init__()
        self.heads = heads
        self.scale = 1.0 / math.sqrt(w[prefix + ".q_proj.weight"].shape[0] // heads)  # a constant to a trace
        self.q = torch.nn.Parameter(w[prefix + ".q_proj.weight"]), torch.nn.Parameter(w[prefix + ".q_proj.bias"])
        self.k = torch.nn.Parameter(w[prefix + ".k_proj.weight"])
        self.v = torch.nn.Parameter(w[prefix + ".v_proj.weight"]), torch.nn.Parameter(w[prefix + ".v_proj.bias"])
        self.o = torch.nn.Parameter(w[prefix + ".out_proj.weight"]), torch.nn.Parameter(w[prefix + ".out_proj.bias"])
        for i, p in enumerate(self.q + self.v + self.o):
            self.register_parameter(f"p{i}", p)

    def project_kv(self, x):
        return F.linear(x, self.k), F.linear(x, *self.v)

    def attend(self, x, k, v):
        n, d = x.shape[0], x.shape[1]
        h, s = self.heads, d // self.heads
        q = F.linear(x, *self.q).view(n, h, s).transpose(0, 1)
        k = k.view(-1, h, s).transpose(0, 1)
        v = v.view(-1, h, s).transpose(0, 1)
        weights = torch.softmax(q @ k.transpose(1, 2) * self.scale, dim=-1)
        return F.linear((weights @ v).transpose(0, 1).reshape(n, d), *self.o)


class Block(torch.nn.Module):
    def __init__(self, w, prefix, heads, cross):
        super().__init__()
        d = w[prefix + "self_attn_layer_norm.weight"].shape[0]
        def norm(name):
            layer = torch.nn.LayerNorm(d, eps=1e-5)
            layer.weight.data, layer.bias.data = w[prefix + name + ".weight"], w[prefix + name + ".bias"]
            return layer
        self.self_norm, self.self_attn = norm("self_attn_layer_norm"), Attention(w, prefix + "self_attn", heads)
        if cross:
            self.cross_norm, self.cross_attn = norm("encoder_attn_layer_norm"), Attention(w, prefix + "encoder_attn", heads)
        self.mlp_norm = norm("final_layer_norm")
        self.fc1 = torch.nn.Linear(d, 4 * d)
        self.fc2 = torch.nn.Linear(4 * d, d)
        self.fc1.weight.data, self.fc1.bias.data = w[prefix + "fc1.weight"], w[prefix + "fc1.bias"]
        self.fc2.weight.data, self.fc2.bias.data = w[prefix + "fc2.weight"], w[prefix + "fc2.bias"]

    def mlp(self, x):
        return x + self.fc2(F.gelu(self.fc1(self.mlp_norm(x))))


class Encoder(torch.nn.Module):
    def __init__(self, hyper, w):
        super().__init__()
        d, mels = hyper["n_audio_state"], hyper["n_mels"]
        self.conv1 = torch.nn.Conv1d(mels, d, 3, padding=1)
        self.conv2 = torch.nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.conv1.weight.data, self.conv1.bias.data = w["model.encoder.conv1.weight"], w["model.encoder.conv1.bias"]
        self.conv2.weight.data, self.conv2.bias.data = w["model.encoder.conv2.weight"], w["model.encoder.conv2.bias"]
        self.register_buffer("positions", w["model.encoder.embed_positions.weight"])
        self.blocks = torch.nn.ModuleList(
            Block(w, f"model.encoder.layers.{i}.", hyper["n_audio_head"], False) for i in range(hyper["n_audio_layer"]))
        self.norm = torch.nn.LayerNorm(d, eps=1e-5)
        self.norm.weight.data, self.norm.bias.data = w["model.encoder.layer_norm.weight"], w["model.encoder.layer_norm.bias"]

    def forward(self, mel):  # [1, n_mels, 3000]
        x = F.gelu(self.conv2(F.gelu(self.conv1(mel))))[0].T + self.positions
        for block in self.blocks:
            h = block.self_norm(x)
            k, v = block.self_attn.project_kv(h)
            x = x + block.self_attn.attend(h, k, v)
            x = block.mlp(x)
        return self.norm(x)


class DecoderStep(torch.nn.Module):
    """One token over a self-attention cache [layers, n, d] and projected cross keys/values [layers, 1500, d]."""

    def __init__(self, hyper, w):
        super().__init__()
        d = hyper["n_text_state"]
        self.register_buffer("tokens", w["model.decoder.embed_tokens.weight"])
        self.register_buffer("positions", w["model.decoder.embed_positions.weight"])
        self.blocks = torch.nn.ModuleList(
            Block(w, f"model.decoder.layers.{i}.", hyper["n_text_head"], True) for i in range(hyper["n_text_layer"]))
        self.norm = torch.nn.LayerNorm(d, eps=1e-5)
        self.norm.weight.data, self.norm.bias.data = w["model.decoder.layer_norm.weight"], w["model.decoder.layer_norm.bias"]

    def forward(self, token, position, key_cache, value_cache, cross_keys, cross_values):
        x = (self.tokens[token] + self.positions[position])  # [1, d]
        new_keys, new_values = [], []
        for i, block in enumerate(self.blocks):
            h = block.self_norm(x)
            k, v = block.self_attn.project_kv(h)
            new_keys.append(k)
            new_values.append(v)
            x = x + block.self_attn.attend(h, torch.cat([key_cache[i], k]), torch.cat([value_cache[i], v]))
            x = x + block.cross_attn.attend(block.cross_norm(x), cross_keys[i], cross_values[i])
            x = block.mlp(x)
        logits = self.norm(x) @ self.tokens.T
        return logits, torch.stack(new_keys), torch.stack(new_values)


def log_mel_stft(audio, filters, window):
    stft = torch.stft(audio, 400, 160, window=window, return_complex=True)
    power = stft[..., :-1].abs() ** 2
    log_spec = torch.clamp(filters @ power, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def seconds(run, repeats):
    """Minimum and median seconds of `repeats` timed runs after one untimed run."""
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return {"min": min(times), "median": statistics.median(times), "runs": repeats}


def fastest(module, inputs, repeats):
    """The faster of eager and frozen TorchScript for module(*inputs), with its configuration's name."""
    results = {"eager": seconds(lambda: module(*inputs), repeats)}
    try:
        scripted = torch.jit.optimize_for_inference(torch.jit.freeze(torch.jit.trace(module, inputs)))
        results["torchscript-frozen"] = seconds(lambda: scripted(*inputs), repeats)
    except Exception as error:  # a torch that cannot trace or freeze the module keeps the eager figure
        print(f"torch_peer.py: TorchScript not used: {error}", file=sys.stderr)
    name = min(results, key=lambda key: results[key]["min"])
    return dict(results[name], configuration=name)


def newest_opset():
    """The newest ONNX opset this torch exports (17 and up natively hold LayerNormalization)."""
    from torch.onnx import _constants
    return _constants.ONNX_MAX_OPSET


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    variant, out = argv[1], argv[2]
    threads = int(argv[argv.index("--threads") + 1]) if "--threads" in argv else 2
    torch.set_num_threads(threads)
    os.makedirs(out, exist_ok=True)
    hyper, w = load_variant(variant)
    d, layers, ctx = hyper["n_text_state"], hyper["n_text_layer"], hyper["n_audio_ctx"]
    generator = torch.Generator().manual_seed(7)

    encoder, step = Encoder(hyper, w).eval(), DecoderStep(hyper, w).eval()
    mel = torch.randn(1, hyper["n_mels"], 3000, generator=generator) * 0.5
    token, position = torch.tensor([440]), torch.tensor([CACHE_POSITIONS])
    caches = [torch.randn(layers, CACHE_POSITIONS, d, generator=generator) for _ in range(2)]
    encoder_output = torch.randn(ctx, d, generator=generator)
    with torch.no_grad():
        cross = [torch.stack([b.cross_attn.project_kv(encoder_output)[j] for b in step.blocks]) for j in (0, 1)]
        step_inputs = (token, position, caches[0], caches[1], cross[0], cross[1])
        audio = torch.randn(480000, generator=generator) * 0.1
        window = torch.hann_window(400)
        filters = w["mel_filters"]
        opset = newest_opset()
        torch.onnx.export(encoder, (mel,), os.path.join(out, "encoder.onnx"), input_names=["mel"],
                          output_names=["encoder_output"], opset_version=opset)
        torch.onnx.export(step, step_inputs, os.path.join(out, "decoder_step.onnx"),
                          input_names=["token", "position", "key_cache", "value_cache", "cross_keys", "cross_values"],
                          output_names=["logits", "new_keys", "new_values"], opset_version=opset)
    with torch.no_grad():  # TorchScript does not trace under inference_mode
        results = {
            "encoder": fastest(encoder, (mel,), 7),
            "decoder_step": fastest(step, step_inputs, 50),
            "mel_stft": dict(seconds(lambda: log_mel_stft(audio, filters, window), 20), configuration="eager"),
            "threads": threads,
            "onnx_opset": opset,
        }
    shapes = {"mel": ["float32", list(mel.shape)], "token": ["int64", [1], 440],
              "position": ["int64", [1], CACHE_POSITIONS]}
    for name, value in zip(("key_cache", "value_cache", "cross_keys", "cross_values"), step_inputs[2:]):
        shapes[name] = ["float32", list(value.shape)]
    with open(os.path.join(out, "shapes.json"), "w") as f:
        json.dump(shapes, f)
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
