import os
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Audio = Union[Path, npt.NDArray[np.float32], npt.NDArray[np.float64], npt.NDArray[np.int16]]

class Word(NamedTuple):
    start: float
    end: float
    word: str
    probability: float

class Segment(NamedTuple):
    id: int
    seek: int
    start: float
    end: float
    text: str
    tokens: List[int]
    temperature: float
    avg_logprob: float
    compression_ratio: float
    no_speech_prob: float
    words: Optional[List[Word]]

class TranscriptionInfo(NamedTuple):
    language: str
    language_probability: float
    duration: float

class ModelError(Exception): ...

class Segments(Iterator[Segment]):
    def __iter__(self) -> "Segments": ...
    def __next__(self) -> Segment: ...
    def close(self) -> None: ...

class Model:
    def __init__(
        self,
        model: Path,
        *,
        compute: str = "fast",
        threads: int = 0,
        download_root: Optional[Path] = None,
        offline: bool = False,
        repository: Optional[str] = None,
        endpoint: Optional[str] = None,
        token: Optional[str] = None,
    ) -> None: ...
    @property
    def folder(self) -> str: ...
    def transcribe(
        self,
        audio: Audio,
        *,
        language: Optional[str] = None,
        task: str = "transcribe",
        temperature: float = 0.0,
        temperature_increment: float = 0.2,
        fallback_count: int = 5,
        sample_length: int = 224,
        prompt: Optional[str] = None,
        prefix: Optional[str] = None,
        word_timestamps: bool = False,
        vad: bool = False,
        without_timestamps: bool = False,
        no_speech_threshold: Optional[float] = 0.6,
        logprob_threshold: Optional[float] = -1.0,
        first_token_logprob_threshold: Optional[float] = -1.5,
        compression_ratio_threshold: Optional[float] = 2.4,
        beam_size: int = 1,
        patience: float = 1.0,
        length_penalty: Optional[float] = None,
    ) -> Tuple[Segments, TranscriptionInfo]: ...

def detect_language(model: Model, audio: Audio) -> Tuple[str, Dict[str, float]]: ...
def download(
    model: str,
    *,
    progress: Union[bool, Callable[[float], None]] = False,
    download_root: Optional[Path] = None,
    repository: Optional[str] = None,
    endpoint: Optional[str] = None,
    token: Optional[str] = None,
) -> str: ...
def available_models() -> List[str]: ...
