"""Checks that the PyTorch model computes what the engine computes, on the same weights: runs the
converted variant's MelSpectrogram, AudioEncoder and three TextDecoder steps through `veltran run-model`
and compares with features.log_mel and the model loaded from the training checkpoint (rounded to float16
as exported). Prints the largest differences; exits 1 when one is too large.

Usage: check_parity.py VELTRAN CHECKPOINT.pt VARIANT_FOLDER AUDIO.wav"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import features  # noqa: E402
import model as M  # noqa: E402

KV_CACHE_LENGTH = 224
MASKED = -10000.0


def run_model(veltran, compiled, inputs, out):
    # The exact float32 path: the fast one rounds products to bfloat16, far outside these bounds.
    arguments = [veltran, "run-model", compiled, "--output-dir", out, "--precision", "exact"]
    for name, path in inputs.items():
        arguments += ["--input", f"{name}={path}"]
    subprocess.run(arguments, check=True, capture_output=True)


def main():
    veltran, checkpoint, variant, audio_path = sys.argv[1:5]
    ckpt = torch.load(checkpoint)
    dims = M.Dims(**ckpt["dims"])
    net = M.Model(dims)
    net.load_state_dict({k: v.half().float() for k, v in ckpt["model"].items()})
    net.eval()
    with wave.open(audio_path) as w:
        samples = np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768
    audio = np.zeros(features.WINDOW_SAMPLES, np.float32)
    audio[:min(len(samples), len(audio))] = samples[:len(audio)]
    worst = {}
    with tempfile.TemporaryDirectory() as tmp:
        f = lambda name: os.path.join(tmp, name)  # noqa: E731
        np.save(f("audio.npy"), audio)
        run_model(veltran, os.path.join(variant, "MelSpectrogram.mlmodelc"), {"audio": f("audio.npy")}, tmp)
        mel = np.load(f("melspectrogram_features.npy"))
        worst["log-mel"] = np.abs(mel.reshape(dims.n_mels, -1) - features.log_mel(audio).numpy()).max()
        run_model(veltran, os.path.join(variant, "AudioEncoder.mlmodelc"),
                  {"melspectrogram_features": f("melspectrogram_features.npy")}, tmp)
        encoded = np.load(f("encoder_output_embeds.npy")).astype(np.float32).reshape(dims.d_model, -1).T
        with torch.no_grad():
            reference = net.encoder(torch.from_numpy(mel.reshape(1, dims.n_mels, -1).astype(np.float32)))[0]
        worst["encoder"] = np.abs(encoded - reference.numpy()).max()

        # Three decoder steps through the engine's key/value cache against one full pass.
        channels = dims.decoder_layers * dims.d_model
        keys = np.zeros((1, channels, 1, KV_CACHE_LENGTH), np.float16)
        values = np.zeros_like(keys)
        tokens = [50257, 50363, 383]  # <|startoftranscript|> <|0.00|> " The"
        worst["decoder logits"] = 0.0
        for position, token in enumerate(tokens):
            update = np.zeros((1, KV_CACHE_LENGTH), np.int32)
            update[0, position] = 1
            padding = np.full((1, KV_CACHE_LENGTH), MASKED, np.float16)
            padding[0, :position + 1] = 0
            for name, array in [("input_ids", np.array([token], np.int32)),
                                ("cache_length", np.array([position], np.int32)), ("key_cache", keys),
                                ("value_cache", values), ("kv_cache_update_mask", update),
                                ("decoder_key_padding_mask", padding)]:
                np.save(f(name + ".npy"), array)
            names = ["input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask",
                     "decoder_key_padding_mask"]
            inputs = {n: f(n + ".npy") for n in names}
            inputs["encoder_output_embeds"] = f("encoder_output_embeds.npy")
            run_model(veltran, os.path.join(variant, "TextDecoder.mlmodelc"), inputs, tmp)
            logits = np.load(f("logits.npy")).reshape(-1)
            keys[0, :, 0, position] = np.load(f("key_cache_updates.npy")).reshape(-1)
            values[0, :, 0, position] = np.load(f("value_cache_updates.npy")).reshape(-1)
            with torch.no_grad():
                hidden, _ = net.decoder(torch.tensor([tokens[:position + 1]]), torch.from_numpy(encoded[None]))
                expected = net.decoder.logits(hidden[0, -1]).numpy()
            worst["decoder logits"] = max(worst["decoder logits"], np.abs(logits - expected).max())
    limits = {"log-mel": 1e-3, "encoder": 1e-2, "decoder logits": 1e-2}
    for name, value in worst.items():
        print(f"{name}: largest difference {value:.2e} (limit {limits[name]:.0e})")
    sys.exit(1 if any(worst[n] > limits[n] for n in limits) else 0)


if __name__ == "__main__":
    main()
