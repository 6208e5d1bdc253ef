# Prints the segments of an audio file as they are decoded.
# Usage: python3 transcribe.py MODEL AUDIO_FILE   (MODEL: a model folder, or a name such as "small")
import sys

import veltran

model = veltran.Model(sys.argv[1])
segments, info = model.transcribe(sys.argv[2])
print(f"{info.language} {info.language_probability:.2f}, {info.duration:.1f} s", file=sys.stderr)
for segment in segments:
    print(f"[{segment.start:6.2f} -> {segment.end:6.2f}]{segment.text}")
