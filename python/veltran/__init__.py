"""Veltran: private, on-device speech recognition with the Whisper model family, on the CPU.

    import veltran
    model = veltran.Model("small")                # a model folder, or a name that is fetched once
    segments, info = model.transcribe("talk.flac")
    for segment in segments:                      # decoded while you read
        print(segment.start, segment.end, segment.text)

Nothing leaves the machine once a model is on disk. See help(veltran.Model).
"""

from ._types import Segment, TranscriptionInfo, Word
from ._veltran import (
    Model,
    ModelError,
    Segments,
    __version__,
    available_models,
    detect_language,
    download,
)

__all__ = [
    "Model",
    "ModelError",
    "Segment",
    "Segments",
    "TranscriptionInfo",
    "Word",
    "available_models",
    "detect_language",
    "download",
]
