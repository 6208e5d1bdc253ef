"""Every failure is a Python exception with the engine's message: veltran.ModelError for models and
downloads, FileNotFoundError for a missing file, ValueError for bad options, arrays and audio."""

import json
import re
import shutil

import numpy as np
import pytest

import veltran
from conftest import SAMPLE


@pytest.fixture(scope="module")
def broken_models(micro_folder, tmp_path_factory):
    """Copies of the micro model: one without its decoder, one whose decoder has no alignment heads."""
    root = tmp_path_factory.mktemp("broken")
    no_decoder = root / "no-decoder"
    shutil.copytree(micro_folder, no_decoder)
    shutil.rmtree(no_decoder / "TextDecoder.mlmodelc")
    no_heads = root / "no-heads"
    shutil.copytree(micro_folder, no_heads)
    description = no_heads / "TextDecoder.mlmodelc" / "model.json"
    model = json.loads(description.read_text())
    model["outputs"] = [o for o in model["outputs"] if o["name"] != "alignment_heads_weights"]
    description.write_text(json.dumps(model))
    return {"no-decoder": no_decoder, "no-heads": no_heads, "root": root}


def test_models_that_cannot_be_had_raise_model_error(micro_folder, broken_models, tmp_path):
    root = broken_models["root"]
    cases = [
        (lambda: veltran.Model(root / "missing"), f"Model folder not found at {root / 'missing'}"),
        (lambda: veltran.Model(broken_models["no-decoder"]),
         f"Model file not found at {broken_models['no-decoder'] / 'TextDecoder.mlmodelc'}"),
        (lambda: veltran.Model("small", offline=True, download_root=tmp_path),
         f'Model "small" is not on this machine (nothing in {tmp_path}) and downloads are turned off; '
         "download it once, then use it offline"),
        (lambda: veltran.download("small", download_root=tmp_path, endpoint="http://127.0.0.1:1"),
         f'Model "small" is not downloaded (nothing in {tmp_path}) and the model repository service cannot be '
         "reached: "),
    ]
    for make, message in cases:
        with pytest.raises(veltran.ModelError) as raised:
            make()
        assert str(raised.value).startswith(message)


def test_an_english_only_model_cannot_detect_languages(demo):
    with pytest.raises(veltran.ModelError, match="^Language detection not supported for this model$"):
        veltran.detect_language(demo, SAMPLE)


def test_bad_audio_raises_with_what_is_wrong(micro, tmp_path):
    text = tmp_path / "notes.wav"
    text.write_text("not audio")
    nan = np.zeros(16000, dtype=np.float32)
    nan[5] = np.nan
    cases = [
        (tmp_path / "missing.flac", FileNotFoundError, f"Resource path does not exist {tmp_path / 'missing.flac'}"),
        (text, ValueError, f"Unable to open audio file {text}: Invalid data found when processing input"),
        (np.zeros((2, 16000), dtype=np.float32), ValueError,
         "audio must be a 1-D array of 16 kHz mono samples, got shape (2, 16000); mix the channels down first"),
        (np.zeros(16000, dtype=np.int32), ValueError, "audio must hold float32, float64 or int16 samples, got int32"),
        (nan, ValueError, "audio sample 5 is NaN; samples must be finite numbers"),
        (np.full(3, np.inf), ValueError, "audio sample 0 is infinite"),
        ("", FileNotFoundError, "Resource path does not exist "),
        (object(), ValueError, "audio must be a file path or a NumPy array of 16 kHz mono samples, got object"),
        (np.float32(0.5), ValueError, "audio must be a 1-D array of 16 kHz mono samples, got shape ()"),
    ]
    for audio, error, message in cases:
        with pytest.raises(error) as raised:
            micro.transcribe(audio)
        assert str(raised.value).startswith(message), audio
        with pytest.raises(error):
            veltran.detect_language(micro, audio)


def test_bad_options_raise_value_error_naming_the_option(micro, broken_models):
    audio = np.zeros(16000, dtype=np.float32)
    cases = [
        (dict(task="summarize"), 'task must be "transcribe" or "translate", got "summarize"'),
        (dict(language="klingon"), 'unknown language "klingon": give a code such as "de" or a name such as "German"'),
        (dict(temperature=-1), "temperature must be a number of at least 0, got -1.0"),
        (dict(temperature_increment=float("inf")), "temperature_increment must be a number of at least 0, got inf"),
        (dict(fallback_count=-1), "fallback_count must be at least 0, got -1"),
        (dict(sample_length=0), "sample_length must be from 1 to 224, got 0"),
        (dict(no_speech_threshold=float("nan")), "no_speech_threshold must be a number, or None for no threshold"),
        (dict(beam_size=0), "beam_size must be from 1 to 64, got 0"),
        (dict(patience=0), "patience must be a number above 0, got 0.0"),
        (dict(length_penalty=float("inf")), "length_penalty must be a number, or None to divide by the length alone, got inf"),
    ]
    for options, message in cases:
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            micro.transcribe(audio, **options)
    with pytest.raises(TypeError):
        micro.transcribe(audio, temperature="hot")
    no_heads = veltran.Model(broken_models["no-heads"], threads=1)
    with pytest.raises(ValueError, match="has no alignment heads, so it cannot time words; transcribe with "
                                         "word_timestamps=False$"):
        no_heads.transcribe(audio, word_timestamps=True)
    for compute, threads, message in (("turbo", 0, 'compute must be "fast" or "exact", got "turbo"'),
                                      ("fast", -1, "threads must be 0 (the default) or more, got -1")):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            veltran.Model(micro.folder, compute=compute, threads=threads)
