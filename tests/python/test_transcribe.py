"""Model.transcribe gives the segments `veltran transcribe` gives, from a path and from arrays, with every
option mapped onto the tool's flag; languages are given, detected or English."""

import sys

import numpy as np
import pytest

import veltran
from conftest import MICRO_FLAGS, MICRO_OPTIONS, SAMPLE, as_dicts, chirps, cli_segments, run_cli, write_wav


@pytest.fixture(scope="module")
def sample_cli_segments(demo_folder, tmp_path_factory):
    return cli_segments(demo_folder, SAMPLE, tmp_path_factory.mktemp("cli"))


@pytest.mark.parametrize("kind", ["path", "int16", "float32", "float64"])
def test_a_path_and_its_samples_give_the_tools_segments(demo, sample_int16, sample_cli_segments, kind):
    audio = {
        "path": SAMPLE,
        "int16": sample_int16,
        "float32": sample_int16.astype(np.float32) / 32768,
        "float64": sample_int16.astype(np.float64) / 32768,
    }[kind]
    segments, info = demo.transcribe(audio)
    assert info == veltran.TranscriptionInfo("en", 1.0, len(sample_int16) / 16000)
    assert as_dicts(segments) == sample_cli_segments
    assert [s["text"] for s in sample_cli_segments] == [
        " The quick brown fox jumps over the lazy dog.",
        " Speech recognition turns spoken words into written text.",
        " Veltran reads the audio, encodes it and decodes the text one token at a time.",
    ]


@pytest.fixture(scope="module")
def chirp_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("chirp") / "chirp.wav"
    write_wav(path, chirps(40))
    return path


OPTION_CASES = [
    ({}, []),
    (dict(without_timestamps=True), ["--without-timestamps"]),
    (dict(prompt="the cat sat", prefix="well"), ["--prompt", "the cat sat", "--prefix", "well"]),
    (dict(word_timestamps=True), ["--word-timestamps"]),
    (dict(vad=True), ["--chunking", "vad"]),
    (dict(language="German", task="translate"), ["--language", "de", "--task", "translate"]),
    (dict(logprob_threshold=-0.5, compression_ratio_threshold=None, temperature_increment=0.0),
     ["--logprob-threshold", "-0.5", "--compression-ratio-threshold", "none", "--temperature-increment", "0"]),
    (dict(beam_size=3, patience=2.0, length_penalty=0.5),
     ["--beam-size", "3", "--patience", "2", "--length-penalty", "0.5"]),
]


@pytest.mark.parametrize("options,flags", OPTION_CASES, ids=[" ".join(f) or "defaults" for _, f in OPTION_CASES])
def test_every_option_means_what_the_tools_flag_means(micro, micro_folder, chirp_file, tmp_path, options, flags):
    options = dict(MICRO_OPTIONS, **options)
    options.setdefault("language", "en")  # the tool's prompt language when none is given
    expected = cli_segments(micro_folder, chirp_file, tmp_path, *MICRO_FLAGS, *flags)
    got = as_dicts(micro.transcribe(chirp_file, **options)[0])
    assert got, "the micro model writes text in every window"
    if options.get("vad"):
        # The tool numbers the merged pieces' segments its own way; the package counts on through them.
        ids = [s["id"] for s in got]
        assert ids == sorted(set(ids)), ids
        for segment in got + expected:
            del segment["id"]
    assert got == expected


def test_an_unknown_language_is_detected_in_the_first_30_seconds(micro, chirp_file):
    code, probabilities = veltran.detect_language(micro, chirp_file)
    assert run_cli("detect-language", chirp_file, "--model-path", micro.folder).split()[0] == code
    assert list(probabilities)[0] == code
    assert list(probabilities.values()) == sorted(probabilities.values(), reverse=True)
    assert 0 < probabilities[code] <= 1 and sum(probabilities.values()) <= 1 + 1e-6

    segments, info = micro.transcribe(chirp_file, **MICRO_OPTIONS)
    assert (info.language, info.language_probability) == (code, probabilities[code])
    assert list(segments) == list(micro.transcribe(chirp_file, language=code, **MICRO_OPTIONS)[0])
    assert micro.transcribe(chirp_file, language="de")[1].language_probability == 1.0


def test_a_float32_array_is_read_where_it_lies(demo, sample_int16):
    # Holding the caller's array (not a copy) shows in its reference count.
    cases = {
        "contiguous float32": (sample_int16.astype(np.float32) / 32768, 1),
        "strided float32": ((sample_int16.astype(np.float32) / 32768)[::2], 0),
        "float64": (sample_int16.astype(np.float64) / 32768, 0),
    }
    for name, (array, held) in cases.items():
        before = sys.getrefcount(array)
        segments, _ = demo.transcribe(array, sample_length=4)
        assert sys.getrefcount(array) == before + held, name
        segments.close()
        assert sys.getrefcount(array) == before, name
