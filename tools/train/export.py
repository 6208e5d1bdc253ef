"""Writes a training checkpoint as an official-layout Whisper checkpoint folder (config.json,
generation_config.json, model.safetensors in float16, tokenizer.json) for `veltran convert`, and
optionally a half-precision resume checkpoint.

Usage: export.py CHECKPOINT.pt TOKENIZER_JSON OUT_FOLDER [--resume-checkpoint FILE.pt]
"""
import argparse
import json
import os
import shutil
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import model as M  # noqa: E402
import train  # noqa: E402

EOT, SOT, NO_TIMESTAMPS = 50256, 50257, 50362  # English-only ids


def write_safetensors(path, tensors):
    """safetensors layout: 8-byte little-endian header length, JSON header, raw little-endian data."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        data = tensors[name].detach().to(torch.float16).contiguous().numpy().astype("<f2").tobytes()
        header[name] = {"dtype": "F16", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    encoded = json.dumps(header, separators=(",", ":")).encode()
    encoded += b" " * (-len(encoded) % 8)
    with open(path + ".tmp", "wb") as f:
        f.write(len(encoded).to_bytes(8, "little"))
        f.write(encoded)
        for blob in blobs:
            f.write(blob)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("checkpoint")
    parser.add_argument("tokenizer")
    parser.add_argument("out")
    parser.add_argument("--resume-checkpoint")
    args = parser.parse_args()
    ckpt = torch.load(args.checkpoint)
    dims = M.Dims(**ckpt["dims"])
    os.makedirs(args.out, exist_ok=True)
    config = {
        "architectures": ["WhisperForConditionalGeneration"], "model_type": "whisper",
        "vocab_size": dims.n_vocab, "num_mel_bins": dims.n_mels, "d_model": dims.d_model,
        "encoder_layers": dims.encoder_layers, "encoder_attention_heads": dims.encoder_heads,
        "encoder_ffn_dim": 4 * dims.d_model, "decoder_layers": dims.decoder_layers,
        "decoder_attention_heads": dims.decoder_heads, "decoder_ffn_dim": 4 * dims.d_model,
        "max_source_positions": dims.n_audio_ctx, "max_target_positions": dims.n_text_ctx,
        "activation_function": "gelu", "scale_embedding": False, "torch_dtype": "float16",
        "bos_token_id": EOT, "eos_token_id": EOT, "pad_token_id": EOT, "decoder_start_token_id": SOT,
    }
    generation = {
        "alignment_heads": [[layer, head] for layer in range(dims.decoder_layers)
                            for head in range(train.GUIDED_HEADS)],
        "is_multilingual": False, "decoder_start_token_id": SOT, "eos_token_id": EOT,
        "no_timestamps_token_id": NO_TIMESTAMPS, "max_length": dims.n_text_ctx,
    }
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(args.out, "generation_config.json"), "w") as f:
        json.dump(generation, f, indent=2)
    shutil.copyfile(args.tokenizer, os.path.join(args.out, "tokenizer.json"))
    write_safetensors(os.path.join(args.out, "model.safetensors"), ckpt["model"])
    if args.resume_checkpoint:
        half = {"model": {k: v.half() for k, v in ckpt["model"].items()},
                "ctc_head": {k: v.half() for k, v in ckpt["ctc_head"].items()},
                "state": {k: v for k, v in ckpt["state"].items() if k != "seen"}, "dims": ckpt["dims"]}
        torch.save(half, args.resume_checkpoint + ".tmp")
        os.replace(args.resume_checkpoint + ".tmp", args.resume_checkpoint)


if __name__ == "__main__":
    main()
