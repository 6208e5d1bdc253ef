#pragma once
// Splitting one list of inputs over the tasks of an array job (Slurm job arrays, Kubernetes Indexed
// Jobs): which share this task takes, and how the inputs are dealt so that shares are balanced by file
// size. Every task computes the same split from the same list, so the shares never overlap and together
// hold every input exactly once. Plain functions; no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltran::cli {

// This task's share: index in [0, count).
struct Shard {
  int64_t index = 0;
  int64_t count = 1;
};

// Looks up an environment variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// The shard from --shard-index / --shard-count where given, else from the scheduler's variables: Slurm's
// SLURM_ARRAY_TASK_ID counted from SLURM_ARRAY_TASK_MIN in steps of SLURM_ARRAY_TASK_STEP, with
// SLURM_ARRAY_TASK_COUNT tasks; or Kubernetes' JOB_COMPLETION_INDEX, whose count must be given. No flag
// and no variable: the whole list (0 of 1). Throws std::invalid_argument saying what to set when the
// index is out of range or only half of the pair is known.
Shard resolveShard(std::optional<int64_t> index, std::optional<int64_t> count, const EnvironmentLookup& environment);

// The positions of the inputs (by their byte sizes) that `shard` takes, in input order. Inputs are dealt
// largest first, each to the share with the fewest bytes so far (ties: the lower index; equal sizes keep
// input order; equal byte counts: the share with fewer files), so long recordings spread over the tasks.
// Shares from the number of inputs on are empty. The sizes must be the same for every task: see
// RecordedSizes.
std::vector<size_t> shardPositions(const std::vector<uintmax_t>& sizes, const Shard& shard);

}  // namespace veltran::cli
