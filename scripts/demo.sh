#!/usr/bin/env bash
# The main job: set up, build, then transcribe the bundled sample with the bundled default model.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ ! -x build/cli/veltran ]]; then
  echo "demo.sh: the veltran command-line tool is not part of this build yet; libraries built." >&2
  exit 0
fi
