"""The records a transcription gives: plain named tuples, so they unpack, compare and turn into JSON
(``segment._asdict()``) like any tuple."""

from typing import List, NamedTuple, Optional


class Word(NamedTuple):
    """One word with its timing, in seconds from the start of the audio."""

    start: float
    end: float
    word: str  #: as decoded, with its leading space and attached punctuation
    probability: float  #: mean probability of the word's tokens


class Segment(NamedTuple):
    """One stretch of decoded text between two timestamps (seconds from the start of the audio)."""

    id: int  #: position in the transcription, from 0
    seek: int  #: sample (16 kHz) where the segment's 30-second window began
    start: float
    end: float
    text: str  #: the words, with the leading space the model writes
    tokens: List[int]
    temperature: float  #: sampling temperature of the decoding that gave it
    avg_logprob: float
    compression_ratio: float
    no_speech_prob: float
    words: Optional[List[Word]]  #: with ``word_timestamps=True``; otherwise None


class TranscriptionInfo(NamedTuple):
    """What is known of a transcription before its first segment."""

    language: str  #: language code, e.g. "en"
    language_probability: float  #: 1.0 when the language was given or the model is English-only
    duration: float  #: seconds of audio
