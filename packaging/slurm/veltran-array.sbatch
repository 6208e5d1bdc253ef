#!/bin/bash
# Transcribes every recording listed in a manifest as a Slurm job array: each array task takes its own
# balanced share (veltran reads SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT), writes each output
# atomically with a completion marker, and skips what an earlier attempt finished, so a preempted or
# failed task is simply requeued.
#
#   sbatch --array=0-9 veltran-array.sbatch MANIFEST MODEL_FOLDER OUTPUT_DIR [veltran transcribe options]
#
# MANIFEST lists one recording per line; MODEL_FOLDER is a variant folder on shared storage, downloaded
# once before the array starts (veltran download --model base --download-base /shared/veltran prints
# it); OUTPUT_DIR receives <name>.<format> files, their .done markers and summaries/task-<N>.jsonl.
# Set VELTRAN to the veltran binary when it is not on PATH. Afterwards:
#   veltran merge-report OUTPUT_DIR/summaries --manifest MANIFEST
#
#SBATCH --job-name=veltran
#SBATCH --array=0-9
#SBATCH --cpus-per-task=4
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=veltran-%A_%a.log
set -euo pipefail

if (($# < 3)); then
  echo "usage: sbatch --array=0-N $0 MANIFEST MODEL_FOLDER OUTPUT_DIR [veltran transcribe options]" >&2
  exit 2
fi
manifest=$1 model=$2 output=$3
shift 3

echo "veltran: task ${SLURM_ARRAY_TASK_ID:-?} of ${SLURM_ARRAY_TASK_COUNT:-?}, attempt $((${SLURM_RESTART_COUNT:-0} + 1))"
exec "${VELTRAN:-veltran}" transcribe --model-path "$model" --manifest "$manifest" --output-dir "$output" \
  --skip-existing --summary "$output/summaries/task-${SLURM_ARRAY_TASK_ID}.jsonl" "$@"
