#!/usr/bin/env bash
# Makes samples/sample-en.flac, the recording the main job transcribes: a few English sentences spoken by
# espeak-ng, as 16 kHz mono FLAC. Run once; the result is committed.
set -euo pipefail
cd "$(dirname "$0")"
text="The quick brown fox jumps over the lazy dog. \
Speech recognition turns spoken words into written text. \
Veltran reads the audio, encodes it and decodes the text one token at a time."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
espeak-ng -v en-us -s 150 -w "$scratch/speech.wav" "$text"
sox "$scratch/speech.wav" -r 16000 -c 1 -b 16 -C 8 sample-en.flac
soxi sample-en.flac
