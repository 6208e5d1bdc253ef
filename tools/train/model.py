"""The Whisper architecture in PyTorch, with module names that give the public checkpoint's tensor names
(model.encoder.conv1.weight, model.decoder.layers.0.encoder_attn.k_proj.weight, …)."""
import math
from dataclasses import dataclass, asdict

import torch
import torch.nn.functional as F
from torch import nn


@dataclass
class Dims:
    n_mels: int = 80
    n_vocab: int = 51864
    d_model: int = 192
    encoder_layers: int = 4
    encoder_heads: int = 4
    decoder_layers: int = 2
    decoder_heads: int = 4
    n_audio_ctx: int = 1500
    n_text_ctx: int = 448

    def to_dict(self):
        return asdict(self)


def sinusoids(length, channels):
    """The encoder's fixed position table: sines then cosines of geometric timescales 1 … 10000."""
    increment = math.log(10000) / (channels // 2 - 1)
    inverse = torch.exp(-increment * torch.arange(channels // 2, dtype=torch.float64))
    scaled = torch.arange(length, dtype=torch.float64)[:, None] * inverse[None, :]
    return torch.cat([torch.sin(scaled), torch.cos(scaled)], dim=1).float()


def gelu(x):
    """GELU, erf form, from autograd's elementary operations. PyTorch 1.13's own GELU backward on the CPU
    returns garbage (zeros, or values near 1e22) when the incoming gradient is not contiguous, as it is
    behind the encoder's transpose, and that gradient then swamps every other one under clipping."""
    return x * 0.5 * (1.0 + torch.erf(x * (1.0 / math.sqrt(2.0))))


class Attention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.q_proj = nn.Linear(d, d)
        self.k_proj = nn.Linear(d, d, bias=False)
        self.v_proj = nn.Linear(d, d)
        self.out_proj = nn.Linear(d, d)

    def forward(self, x, source=None, causal=False, keys_values=None):
        """Returns (output, attention weights [B, H, Tq, Tk]). `keys_values` reuses projected
        cross-attention keys and values."""
        b, t, d = x.shape
        h = self.heads
        # Scaling q by 1/√d_head before the product equals scaling the scores, on a far smaller tensor.
        q = (self.q_proj(x) * (d // h) ** -0.5).view(b, t, h, d // h).transpose(1, 2)
        if keys_values is None:
            src = x if source is None else source
            k = self.k_proj(src).view(b, src.shape[1], h, d // h).transpose(1, 2)
            v = self.v_proj(src).view(b, src.shape[1], h, d // h).transpose(1, 2)
        else:
            k, v = keys_values
        scores = q @ k.transpose(-1, -2)
        if causal:
            mask = torch.ones(t, k.shape[2], dtype=torch.bool, device=x.device).triu(1 + k.shape[2] - t)
            scores = scores.masked_fill(mask, float("-inf"))
        # Softmax in the scores' own precision: converting the [B, H, 1500, 1500] encoder scores to float32
        # and back costs more than the products themselves on a CPU.
        weights = scores.softmax(-1)
        out = (weights @ v).transpose(1, 2).reshape(b, t, d)
        return self.out_proj(out), weights


class Block(nn.Module):
    def __init__(self, d, heads, cross):
        super().__init__()
        self.self_attn = Attention(d, heads)
        self.self_attn_layer_norm = nn.LayerNorm(d)
        if cross:
            self.encoder_attn = Attention(d, heads)
            self.encoder_attn_layer_norm = nn.LayerNorm(d)
        self.fc1 = nn.Linear(d, 4 * d)
        self.fc2 = nn.Linear(4 * d, d)
        self.final_layer_norm = nn.LayerNorm(d)

    def forward(self, x, encoded=None, causal=False, cross_keys_values=None):
        x = x + self.self_attn(self.self_attn_layer_norm(x), causal=causal)[0]
        cross = None
        if encoded is not None:
            y, cross = self.encoder_attn(self.encoder_attn_layer_norm(x), encoded, keys_values=cross_keys_values)
            x = x + y
        x = x + self.fc2(F.gelu(self.fc1(self.final_layer_norm(x))))
        return x, cross


class Encoder(nn.Module):
    def __init__(self, dims):
        super().__init__()
        d = dims.d_model
        self.conv1 = nn.Conv1d(dims.n_mels, d, 3, padding=1)
        self.conv2 = nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.embed_positions = nn.Embedding(dims.n_audio_ctx, d)
        self.embed_positions.weight.data.copy_(sinusoids(dims.n_audio_ctx, d))
        self.embed_positions.weight.requires_grad_(False)
        self.layers = nn.ModuleList(Block(d, dims.encoder_heads, False) for _ in range(dims.encoder_layers))
        self.layer_norm = nn.LayerNorm(d)

    def forward(self, mel):
        # The convolutions run in float32 even under bfloat16 autocast: PyTorch 1.13's bfloat16
        # convolution backward gives non-finite gradients.
        with torch.autocast("cpu", enabled=False):
            x = gelu(self.conv1(mel.float()))
            x = gelu(self.conv2(x))
        # Training may use the first positions only (a shorter window); inference always has all 1500.
        x = x.transpose(1, 2) + self.embed_positions.weight[:x.shape[2]]
        for layer in self.layers:
            x = layer(x)[0]
        return self.layer_norm(x)


class Decoder(nn.Module):
    def __init__(self, dims):
        super().__init__()
        d = dims.d_model
        self.embed_tokens = nn.Embedding(dims.n_vocab, d)
        self.embed_positions = nn.Embedding(dims.n_text_ctx, d)
        nn.init.normal_(self.embed_tokens.weight, std=0.02)
        nn.init.normal_(self.embed_positions.weight, std=0.01)
        self.layers = nn.ModuleList(Block(d, dims.decoder_heads, True) for _ in range(dims.decoder_layers))
        self.layer_norm = nn.LayerNorm(d)

    def cross_keys_values(self, encoded):
        """Each layer's cross-attention keys and values of one encoder output, for decoding loops that
        would otherwise project the same encoder output again on every step."""
        result = []
        for layer in self.layers:
            attn, (b, n, d) = layer.encoder_attn, encoded.shape
            k = attn.k_proj(encoded).view(b, n, attn.heads, d // attn.heads).transpose(1, 2)
            v = attn.v_proj(encoded).view(b, n, attn.heads, d // attn.heads).transpose(1, 2)
            result.append((k, v))
        return result

    def forward(self, tokens, encoded, cross_keys_values=None):
        """Returns (hidden states after the final LayerNorm, [cross-attention weights per layer])."""
        x = self.embed_tokens(tokens) + self.embed_positions.weight[:tokens.shape[1]]
        crosses = []
        for i, layer in enumerate(self.layers):
            x, cross = layer(x, encoded, causal=True,
                             cross_keys_values=cross_keys_values[i] if cross_keys_values else None)
            crosses.append(cross)
        return self.layer_norm(x), crosses

    def logits(self, hidden, ids=None):
        """Logits over the whole vocabulary, or over `ids` only (the tied embedding's rows)."""
        weight = self.embed_tokens.weight if ids is None else self.embed_tokens.weight[ids]
        return hidden @ weight.to(hidden.dtype).t()


class Model(nn.Module):
    def __init__(self, dims):
        super().__init__()
        self.dims = dims
        self.model = nn.Module()
        self.model.encoder = Encoder(dims)
        self.model.decoder = Decoder(dims)

    @property
    def encoder(self):
        return self.model.encoder

    @property
    def decoder(self):
        return self.model.decoder
