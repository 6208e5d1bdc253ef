"""Log-mel features computed as the engine computes them (the MelSpectrogram model): 16 kHz, STFT with
n_fft 400 and hop 160, periodic Hann window, centred with reflect padding, last frame dropped; power
spectrum; Slaney mel filter bank of 80 bands; log10 of max(x, 1e-10), clamped to max − 8, then
(x + 4) / 4."""
import numpy as np
import torch

SAMPLE_RATE = 16000
N_FFT = 400
HOP_LENGTH = 160
N_MELS = 80
WINDOW_SAMPLES = 30 * SAMPLE_RATE
WINDOW_FRAMES = WINDOW_SAMPLES // HOP_LENGTH  # 3000 mel frames, 1500 encoder positions


def _hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    linear = hz / (200.0 / 3)
    log = 15.0 + np.log(np.maximum(hz, 1e-9) / 1000.0) / (np.log(6.4) / 27)
    return np.where(hz < 1000.0, linear, log)


def _mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    return np.where(mel < 15.0, mel * (200.0 / 3), 1000.0 * np.exp((np.log(6.4) / 27) * (mel - 15.0)))


def mel_filters(n_mels=N_MELS):
    bins = N_FFT // 2 + 1
    bin_hz = np.linspace(0, SAMPLE_RATE / 2, bins)
    edges = _mel_to_hz(np.linspace(_hz_to_mel(0.0), _hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    weights = np.zeros((n_mels, bins))
    for m in range(n_mels):
        lower = (bin_hz - edges[m]) / (edges[m + 1] - edges[m])
        upper = (edges[m + 2] - bin_hz) / (edges[m + 2] - edges[m + 1])
        weights[m] = np.maximum(0, np.minimum(lower, upper)) * 2.0 / (edges[m + 2] - edges[m])
    return torch.from_numpy(weights.astype(np.float32))


_FILTERS = mel_filters()
_WINDOW = torch.hann_window(N_FFT, periodic=True)


def log_mel(audio):
    """audio: float32 array of WINDOW_SAMPLES samples → float32 tensor [80, 3000]."""
    x = torch.as_tensor(audio, dtype=torch.float32)
    spectrum = torch.stft(x, N_FFT, HOP_LENGTH, window=_WINDOW, center=True, pad_mode="reflect",
                          return_complex=True)[:, :-1]
    mel = _FILTERS @ spectrum.abs().pow(2)
    log = torch.log10(torch.clamp(mel, min=1e-10))
    log = torch.maximum(log, log.max() - 8.0)
    return (log + 4.0) / 4.0
