#!/usr/bin/env bash
# The main job: set up, build, then transcribe the bundled sample recording with the bundled default model.
# The model (models/demo-en) is a small English model this project trained only on synthetic espeak-ng
# speech: a demonstration of the whole pipeline, not a model for real voices.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target veltran

veltran=build/cli/veltran
model=models/demo-en
sample=samples/sample-en.flac

echo "Transcribing $sample with the bundled demonstration model $model."
echo
"$veltran" transcribe "$sample" --model-path "$model" --format txt,srt
