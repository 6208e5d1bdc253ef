"""Segments come while decoding goes on; breaking off, dropping the iterator or Ctrl+C stop the engine
within a second with nothing left running; the GIL is free while the engine works; nothing leaks."""

import gc
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import MICRO_OPTIONS, SAMPLE, chirps

STOP_WITHIN = 1.0  # seconds


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    """The bundled sample five times over: 67 seconds, three windows and more."""
    path = tmp_path_factory.mktemp("long") / "long.wav"
    subprocess.run(["sox", *[SAMPLE] * 5, path], check=True)
    return path


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settled(baseline_threads):
    """Seconds until the process is back to its threads and burns no more CPU; fails after 5 s."""
    start = time.monotonic()
    while thread_count() > baseline_threads:
        assert time.monotonic() - start < 5, "a thread of the transcription is still running"
        time.sleep(0.01)
    waited = time.monotonic() - start
    cpu = time.process_time()
    time.sleep(0.3)
    assert time.process_time() - cpu < 0.05, "the process still computes"
    return waited


def test_the_first_segment_arrives_before_the_last_window_is_decoded(demo, long_file):
    start = time.monotonic()
    arrivals = []
    segments, _ = demo.transcribe(long_file)
    for segment in segments:
        arrivals.append((time.monotonic() - start, segment.seek))
    total = time.monotonic() - start
    assert len({seek for _, seek in arrivals}) >= 3, arrivals
    assert arrivals[0][0] < 0.5 * total, arrivals


def test_dropping_the_iterator_stops_the_engine(demo, long_file):
    next(demo.transcribe(long_file, sample_length=4)[0])  # the engine's thread pools now exist
    baseline = thread_count()
    for how in ("del", "close"):
        segments, _ = demo.transcribe(long_file)
        for segment in segments:
            break
        assert thread_count() > baseline, "the transcription runs on a thread of its own"
        if how == "del":
            del segments
        else:
            segments.close()
            assert list(segments) == []
        assert settled(baseline) < STOP_WITHIN, how


INTERRUPTED = r"""
import json, os, signal, sys, threading, time
import veltran
model = veltran.Model(sys.argv[1], threads=1)
next(model.transcribe(sys.argv[2], sample_length=4)[0])
baseline = len(os.listdir("/proc/self/task"))
segments, _ = model.transcribe(sys.argv[2])
next(segments)
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.2, interrupt).start()
try:
    for segment in segments:
        pass
    print(json.dumps({"error": "not interrupted"}))
except KeyboardInterrupt:
    raised = time.monotonic() - sent[0]
    start = time.monotonic()
    while len(os.listdir("/proc/self/task")) > baseline and time.monotonic() - start < 5:
        time.sleep(0.01)
    print(json.dumps({"raised": raised, "threads_gone": time.monotonic() - start,
                      "left": len(os.listdir("/proc/self/task")) - baseline}))
"""


def test_ctrl_c_raises_keyboard_interrupt_and_stops_the_engine(demo_folder, long_file):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED, demo_folder, long_file], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert "error" not in report, report
    assert report["left"] == 0, report
    assert report["raised"] + report["threads_gone"] < STOP_WITHIN, report


def test_other_python_threads_run_while_the_engine_works(demo, long_file):
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            sum(range(200))  # Python work, which needs the GIL

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        segments, _ = demo.transcribe(long_file)
        asked = time.monotonic()
        next(segments)  # waits for the first window to be decoded
        answered = time.monotonic()
        segments.close()
    finally:
        stop.set()
        thread.join()
    assert answered - asked > 0.2, "the first window took no time to decode"
    inside = [t for t in ticks if asked + 0.05 < t < answered - 0.05]
    assert len(inside) > 100, f"{len(inside)} ticks in {answered - asked:.2f} s of decoding"


def test_threads_sharing_a_model_get_what_one_thread_gets(micro):
    arrays = [chirps(35, pitch) for pitch in (150, 250, 350)]
    alone = [list(micro.transcribe(a, language="en", **MICRO_OPTIONS)[0]) for a in arrays]
    together = [None] * len(arrays)

    def work(i):
        together[i] = list(micro.transcribe(arrays[i], language="en", **MICRO_OPTIONS)[0])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(arrays))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone
    assert all(alone)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_transcriptions_keep_memory_flat(micro):
    audio = chirps(1).astype(np.float64)  # converted on every call: a lost copy would show
    options = dict(MICRO_OPTIONS, language="en", sample_length=4)

    def transcribe_many(count):
        for _ in range(count):
            segments, info = micro.transcribe(audio, **options)
            list(segments)

    transcribe_many(20)
    gc.collect()
    model_references, objects, resident = sys.getrefcount(micro), len(gc.get_objects()), resident_bytes()
    transcribe_many(200)
    gc.collect()
    assert sys.getrefcount(micro) == model_references
    assert len(gc.get_objects()) - objects < 50
    assert resident_bytes() - resident < 4 * 2**20, "resident memory grew by %d bytes" % (resident_bytes() - resident)
