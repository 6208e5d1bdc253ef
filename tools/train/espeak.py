"""espeak-ng speech with exact word timings, through the library's C interface (libespeak-ng.so.1).

The command-line tool gives audio only; the library also reports a word event, with its audio position,
for every word it speaks, so a whole sentence keeps its natural prosody and still has word boundaries.
"""
import ctypes

import numpy as np

_AUDIO_OUTPUT_SYNCHRONOUS = 2
_EVENT_WORD = 1
_EVENT_MSG_TERMINATED = 6
_POS_CHARACTER = 1
_CHARS_UTF8 = 1
_PARAM_RATE, _PARAM_VOLUME, _PARAM_PITCH, _PARAM_RANGE = 1, 2, 3, 4


class _Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.POINTER(_Event))


class Speaker:
    """One espeak-ng instance per process (the library keeps global state)."""

    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        self.sample_rate = self.lib.espeak_Initialize(_AUDIO_OUTPUT_SYNCHRONOUS, 200, None, 0)
        if self.sample_rate <= 0:
            raise RuntimeError("espeak-ng failed to initialise")
        self._chunks, self._words = [], []
        self._callback = _CALLBACK(self._receive)  # kept alive for the library
        self.lib.espeak_SetSynthCallback(self._callback)

    def _receive(self, wav, count, events):
        if count > 0:
            self._chunks.append(np.ctypeslib.as_array(wav, shape=(count,)).copy())
        i = 0
        while events[i].type != 0:
            e = events[i]
            if e.type == _EVENT_WORD:
                # The sample index is exact; audio_position is rounded to milliseconds.
                self._words.append((e.text_position, e.length, e.sample))
            i += 1
        return 0

    def say(self, text, voice, rate=175, pitch=50, pitch_range=50):
        """Returns (float32 samples at self.sample_rate, [(word index, start sample)]) for `text`, a
        sentence of space-separated words."""
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise ValueError(f"espeak-ng has no voice {voice}")
        self.lib.espeak_SetParameter(_PARAM_RATE, rate, 0)
        self.lib.espeak_SetParameter(_PARAM_PITCH, pitch, 0)
        self.lib.espeak_SetParameter(_PARAM_RANGE, pitch_range, 0)
        self._chunks, self._words = [], []
        data = text.encode("utf-8") + b"\0"
        self.lib.espeak_Synth(data, len(data), 0, _POS_CHARACTER, 0, _CHARS_UTF8, None, None)
        self.lib.espeak_Synchronize()
        audio = np.concatenate(self._chunks).astype(np.float32) / 32768.0 if self._chunks else np.zeros(0, np.float32)
        # text_position counts characters from 1; map each event to the index of the word it starts.
        starts = [i + 1 for i, c in enumerate(text) if c != " " and (i == 0 or text[i - 1] == " ")]
        words = [(starts.index(pos), sample) for pos, _, sample in self._words if pos in starts]
        return audio, words
