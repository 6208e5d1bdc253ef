"""Models by name: downloaded from a model repository service with progress (Ctrl+C stops it), then found
on disk offline; the names on offer; and the help and type stub a user reads."""

import ast
import json
import pathlib
import re
import subprocess
import sys

import numpy as np

import veltran
from conftest import MICRO_OPTIONS, run_cli

REPOSITORY = "tester/models"
VARIANT = "test_whisper-micro"


def test_a_downloaded_model_is_found_by_name_offline(hub, micro_folder, tmp_path):
    fractions = []
    folder = veltran.download(VARIANT, download_root=tmp_path, repository=REPOSITORY, endpoint=hub,
                              progress=fractions.append)
    assert folder == str(tmp_path / "models" / REPOSITORY / VARIANT)
    # The published files, and the stamp the download writes last.
    assert sorted(p.name for p in pathlib.Path(folder).iterdir()) == sorted(
        [".complete"] + [p.name for p in micro_folder.iterdir()])
    assert fractions and fractions == sorted(fractions) and fractions[-1] == 1.0

    offline = veltran.Model(VARIANT, download_root=tmp_path, repository=REPOSITORY, offline=True, threads=1)
    assert offline.folder == folder
    segments, info = offline.transcribe(np.zeros(16000, dtype=np.float32), language="en", **MICRO_OPTIONS)
    assert info.duration == 1.0
    list(segments)


def test_a_model_by_name_is_downloaded_when_missing_with_a_bar_on_stderr(hub, tmp_path, capsys):
    model = veltran.Model(VARIANT, download_root=tmp_path / "first", repository=REPOSITORY, endpoint=hub, threads=1)
    assert model.folder == str(tmp_path / "first" / "models" / REPOSITORY / VARIANT)
    assert capsys.readouterr().err == "", "no bar where stderr is no terminal"

    veltran.download(VARIANT, download_root=tmp_path / "second", repository=REPOSITORY, endpoint=hub, progress=True)
    drawn = capsys.readouterr().err
    assert f"\r\033[KDownloading {VARIANT} [" in drawn and "] 100%" in drawn, repr(drawn)
    assert drawn.endswith("\r\033[K"), "the bar is cleared at the end"


def test_the_names_on_offer_are_the_tools(tmp_path):
    listed = run_cli("models", "--download-base", tmp_path).splitlines()[2:]
    assert veltran.available_models() == [line.split()[0] for line in listed]
    assert veltran.available_models()[:2] == ["tiny", "tiny.en"]


def stub_parameters():
    """Parameter names of the stub's functions and methods, by qualified name."""
    tree = ast.parse((pathlib.Path(veltran.__file__).parent / "__init__.pyi").read_text())
    found = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = item
        elif isinstance(node, ast.FunctionDef) and node.col_offset == 0:
            found[node.name] = node
    return {name: [a.arg for a in f.args.args + f.args.kwonlyargs if a.arg != "self"] for name, f in found.items()}


def test_the_stub_and_the_help_describe_the_module():
    stub = stub_parameters()
    public = {
        "Model.__init__": veltran.Model.__init__,
        "Model.transcribe": veltran.Model.transcribe,
        "download": veltran.download,
        "detect_language": veltran.detect_language,
        "available_models": veltran.available_models,
    }
    for name, function in public.items():
        signature = function.__doc__.splitlines()[0]
        inner = signature.split("(", 1)[1].rsplit(") ->", 1)[0]
        parameters = [p for p in re.findall(r"(?:^|, )(?:\*, )?(\w+): ", inner) if p != "self"]
        assert parameters == stub[name], f"{name}: the stub says {stub[name]}, the module {signature}"
    assert set(veltran.__all__) <= {n.split(".")[0] for n in stub} | {"ModelError", "Segment", "Segments", "Word",
                                                                         "TranscriptionInfo"}
    assert "A speech recognition model, loaded and ready to transcribe." in veltran.Model.__doc__
    assert "Raises FileNotFoundError for a missing file" in veltran.Model.transcribe.__doc__


STALLED_DOWNLOAD = r"""
import http.server, json, os, signal, sys, threading, time
import veltran

class Stalling(http.server.BaseHTTPRequestHandler):
    # A service that lists one file, then sends its headers and never its bytes.
    def log_message(self, *args):
        pass
    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "1000000")
        self.send_header("ETag", '"stalled"')
        self.end_headers()
    def do_GET(self):
        if self.path.startswith("/api/models/"):
            body = json.dumps({"siblings": [{"rfilename": "test_whisper-micro/AudioEncoder.mlmodelc/model.json"}]})
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body.encode())
            return
        self.do_HEAD()
        time.sleep(60)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stalling)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(1.0, interrupt).start()
try:
    veltran.download("test_whisper-micro", download_root=sys.argv[1], repository="tester/models",
                     endpoint="http://127.0.0.1:%d" % server.server_port)
    print(json.dumps({"error": "the download ended"}))
except KeyboardInterrupt:
    print(json.dumps({"raised": time.monotonic() - sent[0]}))
"""


def test_ctrl_c_stops_a_download(tmp_path):
    done = subprocess.run([sys.executable, "-c", STALLED_DOWNLOAD, tmp_path], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report.get("raised", 99) < 1.0, report
