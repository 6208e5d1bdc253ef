#!/usr/bin/env bash
# The main job: set up, build, then transcribe the bundled sample recording with the bundled default model.
# The default model is generated here once (random weights, fixed seed) until the project has a trained
# small model, so the words it prints are NOT meaningful: the run shows every stage of the pipeline working
# (audio decoding, spectrogram, encoder, decoder, tokenizer, segments and subtitles), not recognition quality.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target veltran

veltran=build/cli/veltran
model=build/models/default
sample=samples/sample-en.flac

if [[ ! -f "$model/TextDecoder.mlmodelc/model.json" ]]; then
  echo "demo.sh: generating the default model folder $model (tiny size, seed 3)" >&2
  mkdir -p build/models
  node tools/make-tokenizer-json.mjs build/models/tokenizer.json
  rm -rf "$model"
  "$veltran" make-test-model "$model" --size tiny --seed 3 --tokenizer build/models/tokenizer.json >/dev/null
fi

echo "Transcribing $sample with the generated model $model."
echo "The model has random weights: its text is not meaningful, but every stage of the pipeline runs."
echo
# A random-weight model fails every quality check, so the checks and fallbacks are switched off to show
# the first decoding as it is; the sample length keeps the run short.
"$veltran" transcribe "$sample" --model-path "$model" --format txt,srt --skip-special-tokens --sample-length 48 \
  --fallback-count 0 --first-token-logprob-threshold none --logprob-threshold none \
  --compression-ratio-threshold none --no-speech-threshold none
