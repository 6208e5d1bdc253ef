"""Fixtures of the veltran package's tests: the package as built (PYTHONPATH), the veltran tool to
compare with, the bundled demo model and sample, a generated micro model, and a local model
repository service. CTest sets VELTRAN_SOURCE_DIR, VELTRAN_CLI and VELTRAN_NODE."""

import http.server
import json
import os
import pathlib
import shutil
import subprocess
import threading
import wave

import numpy as np
import pytest

import veltran

SOURCE = pathlib.Path(os.environ["VELTRAN_SOURCE_DIR"])
CLI = os.environ["VELTRAN_CLI"]
NODE = os.environ.get("VELTRAN_NODE", "node")
SAMPLE = SOURCE / "samples" / "sample-en.flac"
RATE = 16000


# The engine's sums come out alike only with the same thread count: the tool's and the models' is one.
THREADS = 1
CLI_ENVIRONMENT = dict(os.environ, OMP_NUM_THREADS=str(THREADS), OPENBLAS_NUM_THREADS=str(THREADS))


def run_cli(*args):
    """Runs the veltran tool; answers its standard output."""
    done = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, env=CLI_ENVIRONMENT)
    assert done.returncode == 0, done.stderr
    return done.stdout


def write_wav(path, samples):
    """Writes float samples (about -1 to 1) as 16 kHz mono 16-bit PCM."""
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())


def chirps(seconds, pitch=200.0):
    """Two seconds of a rising tone in every three, as float32: audio a random model decodes into text."""
    t = np.arange(int(seconds * RATE)) / RATE
    envelope = np.where(t % 3 < 2, 0.3, 0.0)
    return (envelope * np.sin(2 * np.pi * (pitch + 40 * (t % 7)) * t)).astype(np.float32)


def cli_segments(model, audio, out, *flags):
    """The segments `veltran transcribe --format json` writes into the folder `out`, as the package gives
    them: special tokens out of the texts, segments that show nothing left out, keys as the package's."""
    run_cli("transcribe", audio, "--model-path", model, "--format", "json", "--skip-special-tokens",
            "--output-dir", out, *flags)
    result = json.loads((pathlib.Path(out) / (pathlib.Path(audio).stem + ".json")).read_text())
    segments = [s for s in result["segments"] if s["text"].strip() or s.get("words")]
    return [as_segment(s) for s in segments]


def as_segment(json_segment):
    """A segment of the engine's JSON form as a plain dict of the package's field names."""
    words = json_segment.get("words")
    return dict(id=json_segment["id"], seek=json_segment["seek"], start=json_segment["start"],
                end=json_segment["end"], text=json_segment["text"], tokens=json_segment["tokens"],
                temperature=json_segment["temperature"], avg_logprob=json_segment["avgLogprob"],
                compression_ratio=json_segment["compressionRatio"], no_speech_prob=json_segment["noSpeechProb"],
                words=None if words is None else [dict(start=w["start"], end=w["end"], word=w["word"],
                                                       probability=w["probability"]) for w in words])


def as_dicts(segments):
    """Package segments as plain dicts, words included."""
    return [dict(s._asdict(), words=None if s.words is None else [w._asdict() for w in s.words])
            for s in segments]


@pytest.fixture(scope="session")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("veltran")


@pytest.fixture(scope="session")
def tokenizers(workdir):
    """tokenizer.json of the multilingual and of the English-only generated vocabulary."""
    paths = {}
    for kind, flags in (("multilingual", []), ("english", ["--english-only"])):
        paths[kind] = workdir / f"tokenizer-{kind}.json"
        subprocess.run([NODE, SOURCE / "tools" / "make-tokenizer-json.mjs", paths[kind], *flags], check=True)
    return paths


@pytest.fixture(scope="session")
def demo_folder(workdir, tokenizers):
    """The bundled demo model (English-only) with its tokenizer."""
    folder = workdir / "demo-en"
    shutil.copytree(SOURCE / "models" / "demo-en", folder)
    shutil.copy(tokenizers["english"], folder / "tokenizer.json")
    return folder


@pytest.fixture(scope="session")
def micro_folder(workdir, tokenizers):
    """A generated micro model (multilingual, random weights: its words mean nothing)."""
    folder = workdir / "micro"
    run_cli("make-test-model", folder, "--size", "micro", "--seed", "7", "--tokenizer", tokenizers["multilingual"])
    return folder


@pytest.fixture(scope="session")
def demo(demo_folder):
    # One compute thread: the tests check the package, not the kernels, and stay cheap on a busy machine.
    return veltran.Model(demo_folder, threads=THREADS)


@pytest.fixture(scope="session")
def micro(micro_folder):
    return veltran.Model(micro_folder, threads=THREADS)


# Options under which the micro model writes a few tokens in every window and no window counts as silent.
MICRO_OPTIONS = dict(sample_length=8, fallback_count=0, first_token_logprob_threshold=None, no_speech_threshold=None)
MICRO_FLAGS = ["--sample-length", "8", "--fallback-count", "0", "--first-token-logprob-threshold", "none",
               "--no-speech-threshold", "none"]


@pytest.fixture(scope="session")
def sample_int16():
    """The bundled sample's samples as stored (16 kHz mono 16-bit)."""
    raw = subprocess.run(["sox", SAMPLE, "-t", "s16", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<i2").copy()


class HubHandler(http.server.BaseHTTPRequestHandler):
    """The parts of the Hugging Face Hub protocol a download uses: listings and files, from a folder
    holding one subfolder per repository (owner/name)."""

    root = None

    def log_message(self, *args):
        pass

    def _file(self):
        parts = self.path.split("/")
        if len(parts) > 5 and parts[3] == "resolve":
            path = self.root.joinpath(parts[1], parts[2], *parts[5:])
            if path.is_file():
                return path
        return None

    def do_HEAD(self, body=False):
        path = self._file()
        if path is None:
            self.send_error(404)
            return
        data = path.read_bytes()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", '"%x"' % hash(data))
        self.send_header("X-Repo-Commit", "0" * 40)
        self.end_headers()
        if body:
            self.wfile.write(data)

    def do_GET(self):
        prefix = "/api/models/"
        if not self.path.startswith(prefix):
            self.do_HEAD(body=True)
            return
        repo = self.root.joinpath(*self.path[len(prefix):].split("/")[:2])
        if not repo.is_dir():
            self.send_error(404)
            return
        files = sorted(p.relative_to(repo).as_posix() for p in repo.rglob("*") if p.is_file())
        data = json.dumps({"siblings": [{"rfilename": f} for f in files]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture(scope="session")
def hub(workdir, micro_folder):
    """A local model repository service whose repository tester/models holds the micro model as the
    variant folder test_whisper-micro. Answers its endpoint."""
    root = workdir / "hub"
    shutil.copytree(micro_folder, root / "tester" / "models" / "test_whisper-micro")
    handler = type("Handler", (HubHandler,), {"root": root})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d" % server.server_port
    server.shutdown()
